# Install rules, the manual page and the packages.
#
#   cmake --install <build> --prefix <dir>   Linux: bin/unres, share/man/man1/unres.1.gz,
#                                            share/doc/unres/{README.md,LICENSE,copyright,
#                                            changelog.Debian.gz},
#                                            share/lintian/overrides/unres
#                                            Windows: unres.exe, README.md, LICENSE side by side
#   cpack (in the build directory)           Linux: unres_<version>-<revision>_<arch>.deb
#                                            Windows: unres-<version>-win32.zip

include(GNUInstallDirs)

# The manual page carries the project version; everything else in it is written by hand.
set(UNRES_VERSION "${PROJECT_VERSION}")
set(UNRES_MAN_PAGE "${PROJECT_BINARY_DIR}/doc/unres.1")
configure_file("${PROJECT_SOURCE_DIR}/doc/unres.1" "${UNRES_MAN_PAGE}" @ONLY)

# The package's contact, and the Debian revision of the package made from this version.
set(UNRES_CONTACT "The unres authors <unres@example.org>")
set(UNRES_DEB_RELEASE 1)

if(WIN32)
  # A Windows user unpacks the zip and finds the program and its two documents in one folder.
  install(TARGETS unres RUNTIME DESTINATION .)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION .)
else()
  # The Debian changelog is kept by hand; its newest entry must be the version being built.
  set(_unres_changelog_src "${PROJECT_SOURCE_DIR}/cmake/debian/changelog")
  file(STRINGS "${_unres_changelog_src}" _unres_changelog_top LIMIT_COUNT 1)
  set(_unres_deb_version "${PROJECT_VERSION}-${UNRES_DEB_RELEASE}")
  if(NOT _unres_changelog_top MATCHES "^unres \\(${_unres_deb_version}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog begins \"${_unres_changelog_top}\": add an entry "
                        "for ${_unres_deb_version} at its top")
  endif()
  set(UNRES_CHANGELOG "${PROJECT_BINARY_DIR}/doc/changelog.Debian")
  configure_file("${_unres_changelog_src}" "${UNRES_CHANGELOG}" COPYONLY)

  # The machine-readable copyright file, made from LICENSE: its copyright line, then the licence
  # text after it, each line indented by one space and each empty line written as " .".
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _unres_license)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
  if(NOT _unres_license MATCHES "Copyright \\(c\\) ([^\n]+)\n")
    message(FATAL_ERROR "LICENSE has no \"Copyright (c) <years> <holder>\" line")
  endif()
  set(UNRES_COPYRIGHT "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n" "" _unres_body "${_unres_license}")
  string(STRIP "${_unres_body}" _unres_body)
  string(REPLACE "\n\n" "\n.\n" _unres_body "${_unres_body}")
  string(REPLACE "\n\n" "\n.\n" _unres_body "${_unres_body}")
  string(REPLACE "\n" "\n " UNRES_LICENSE_BODY " ${_unres_body}")
  set(UNRES_COPYRIGHT_FILE "${PROJECT_BINARY_DIR}/doc/copyright")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in" "${UNRES_COPYRIGHT_FILE}" @ONLY)

  # The manual page and the changelog are installed gzip-compressed at -9; -n leaves the name and
  # the time out of the header, so that every build of the same sources gives the same bytes.
  find_program(UNRES_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT "${UNRES_MAN_PAGE}.gz" "${UNRES_CHANGELOG}.gz"
                     COMMAND "${UNRES_GZIP}" -9nkf "${UNRES_MAN_PAGE}" "${UNRES_CHANGELOG}"
                     DEPENDS "${UNRES_MAN_PAGE}" "${UNRES_CHANGELOG}"
                     COMMENT "Compressing the manual page and the changelog" VERBATIM)
  add_custom_target(unres_compressed_docs ALL DEPENDS "${UNRES_MAN_PAGE}.gz" "${UNRES_CHANGELOG}.gz")

  install(TARGETS unres RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${UNRES_MAN_PAGE}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
                "${UNRES_COPYRIGHT_FILE}" "${UNRES_CHANGELOG}.gz"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME unres)
endif()

# ---- Tests of what gets installed ---------------------------------------------------------------

if(UNRES_BUILD_TESTS)
  if(WIN32)
    set(_unres_installed "unres.exe;README.md;LICENSE")
  else()
    set(_unres_installed
        "${CMAKE_INSTALL_BINDIR}/unres;${CMAKE_INSTALL_MANDIR}/man1/unres.1.gz"
        "${CMAKE_INSTALL_DOCDIR}/README.md;${CMAKE_INSTALL_DOCDIR}/LICENSE"
        "${CMAKE_INSTALL_DOCDIR}/copyright;${CMAKE_INSTALL_DOCDIR}/changelog.Debian.gz"
        "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides/unres")
  endif()
  add_test(NAME install_layout
           COMMAND "${CMAKE_COMMAND}" "-DBUILD_DIR=${PROJECT_BINARY_DIR}"
                   "-DEXPECTED=${_unres_installed}" -P "${PROJECT_SOURCE_DIR}/cmake/CheckInstall.cmake")
  set_tests_properties(install_layout PROPERTIES LABELS install)

  # The manual page is checked in every native build; without groff and man (Debian: groff-base,
  # man-db) these tests fail and say so.
  find_program(UNRES_GROFF groff)
  find_program(UNRES_MAN man)
  if(NOT CMAKE_CROSSCOMPILING)
    add_test(NAME man_page_renders
             COMMAND "${CMAKE_COMMAND}" "-DMAN_PAGE=${UNRES_MAN_PAGE}" "-DGROFF=${UNRES_GROFF}"
                     "-DMAN=${UNRES_MAN}" -DCHECK=render
                     -P "${PROJECT_SOURCE_DIR}/cmake/CheckManPage.cmake")
    add_test(NAME man_page_lists_report_lines
             COMMAND "${CMAKE_COMMAND}" "-DMAN_PAGE=${UNRES_MAN_PAGE}" "-DGROFF=${UNRES_GROFF}"
                     "-DREPORT_SOURCES=${PROJECT_SOURCE_DIR}/src/report/report.h;${PROJECT_SOURCE_DIR}/src/report/report.cpp"
                     -DCHECK=catalogue -P "${PROJECT_SOURCE_DIR}/cmake/CheckManPage.cmake")
    set_tests_properties(man_page_renders man_page_lists_report_lines PROPERTIES LABELS man)
  endif()
endif()

# ---- Packages -----------------------------------------------------------------------------------

set(CPACK_PACKAGE_NAME unres)
set(CPACK_PACKAGE_VENDOR "The unres authors")
set(CPACK_PACKAGE_CONTACT "${UNRES_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "extract the files held in resource archives")
set(CPACK_PACKAGE_DESCRIPTION
    "unres takes one file mask, finds every matching resource archive and\n"
    "writes each of its entries, stored or zlib-compressed, out as an ordinary\n"
    "file under the current working directory, with the time recorded for it.\n"
    "Entry names that would leave the working directory or pass through a\n"
    "symbolic link are refused.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "unres-${PROJECT_VERSION}-win32")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE "${UNRES_DEB_RELEASE}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The runtime dependencies are read off the binary by dpkg-shlibdeps, so they follow whichever
  # libraries the build links (the C and C++ runtimes and the decoder's library).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
