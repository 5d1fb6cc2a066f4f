# Install rules, the manual page and the packages.
#
#   cmake --install <build> --prefix <dir>   Linux: bin/unres, share/man/man1/unres.1.gz,
#                                            share/doc/unres/{README.md,LICENSE}
#                                            Windows: unres.exe, README.txt, LICENSE.txt and the
#                                            manual page as unres.txt, side by side
#   cpack (in the build directory)           Linux: unres_<version>-<revision>_<arch>.deb, which
#                                            holds the Debian copyright file in place of LICENSE,
#                                            changelog.Debian.gz and the lintian overrides too
#                                            Windows: unres-<version>-win32.zip

include(GNUInstallDirs)

# The package's vendor and contact, and the Debian revision of the package made from this version.
set(UNRES_VENDOR "The unres authors")
set(UNRES_CONTACT "${UNRES_VENDOR} <unres@example.org>")
set(UNRES_DEB_RELEASE 1)

# The copyright line of LICENSE, for the Debian copyright file and the Windows version resource.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _unres_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
if(NOT _unres_license MATCHES "Copyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) <years> <holder>\" line")
endif()
set(UNRES_COPYRIGHT "${CMAKE_MATCH_1}")

# The manual page carries the project version and the place of the README; everything else in it
# is written by hand in doc/unres.1.in.
set(UNRES_VERSION "${PROJECT_VERSION}")
if(WIN32)
  set(UNRES_README_PATH "README.txt")
else()
  set(UNRES_README_PATH "${CMAKE_INSTALL_FULL_DOCDIR}/README.md")
endif()
set(UNRES_MAN_PAGE "${PROJECT_BINARY_DIR}/doc/unres.1")
configure_file("${PROJECT_SOURCE_DIR}/doc/unres.1.in" "${UNRES_MAN_PAGE}" @ONLY)

if(WIN32)
  # unres.exe carries a version resource: product name, version and description.
  enable_language(RC)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/unres.rc.in" "${PROJECT_BINARY_DIR}/unres.rc" @ONLY)
  target_sources(unres PRIVATE "${PROJECT_BINARY_DIR}/unres.rc")

  # A Windows user unpacks the zip and finds the program and its documents in one folder, as text
  # files with CR LF line ends: the README, the licence and the manual page rendered as plain text.
  find_program(UNRES_GROFF groff)
  if(NOT UNRES_GROFF)
    message(FATAL_ERROR "groff not found: the Windows build renders the manual page as unres.txt "
                        "(Debian: apt-get install groff-base)")
  endif()
  set(_unres_texts "")
  foreach(pair "README.md=README.txt" "LICENSE=LICENSE.txt" "doc/unres.1=unres.txt")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    set(out "${PROJECT_BINARY_DIR}/windows-text/${to}")
    if(from STREQUAL "doc/unres.1")
      set(from "${UNRES_MAN_PAGE}")
      set(groff "-DGROFF=${UNRES_GROFF}")
    else()
      set(from "${PROJECT_SOURCE_DIR}/${from}")
      set(groff "")
    endif()
    add_custom_command(OUTPUT "${out}"
                       COMMAND "${CMAKE_COMMAND}" "-DIN=${from}" "-DOUT=${out}" ${groff}
                               -P "${PROJECT_SOURCE_DIR}/cmake/WindowsText.cmake"
                       DEPENDS "${from}" "${PROJECT_SOURCE_DIR}/cmake/WindowsText.cmake"
                       COMMENT "Writing ${to} with CR LF line ends" VERBATIM)
    list(APPEND _unres_texts "${out}")
  endforeach()
  add_custom_target(unres_windows_texts ALL DEPENDS ${_unres_texts})

  install(TARGETS unres RUNTIME DESTINATION .)
  install(FILES ${_unres_texts} DESTINATION .)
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

  # The packaged binary loses the .comment and .note sections as dh_strip takes them off (cpack
  # strips its symbols).
  if(UNRES_DEBIAN_BUILDFLAGS)
    add_custom_command(TARGET unres POST_BUILD
                       COMMAND "${CMAKE_OBJCOPY}" --remove-section=.comment --remove-section=.note
                               "$<TARGET_FILE:unres>"
                       VERBATIM)
  endif()

  # Three components: the program with its page and README (everywhere), LICENSE (a plain install;
  # the package has the copyright file instead) and the Debian-only files, which only cpack
  # installs (EXCLUDE_FROM_ALL keeps them out of cmake --install).
  install(TARGETS unres RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT unres)
  install(FILES "${UNRES_MAN_PAGE}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT unres)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
          COMPONENT unres)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
          COMPONENT license)
  install(FILES "${UNRES_COPYRIGHT_FILE}" "${UNRES_CHANGELOG}.gz"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME unres
          COMPONENT debian EXCLUDE_FROM_ALL)
endif()

# ---- Tests of what gets installed ---------------------------------------------------------------

if(BUILD_TESTING)
  if(WIN32)
    set(_unres_installed "unres.exe;README.txt;LICENSE.txt;unres.txt")
  else()
    set(_unres_installed
        "${CMAKE_INSTALL_BINDIR}/unres;${CMAKE_INSTALL_MANDIR}/man1/unres.1.gz"
        "${CMAKE_INSTALL_DOCDIR}/README.md;${CMAKE_INSTALL_DOCDIR}/LICENSE")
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
set(CPACK_PACKAGE_VENDOR "${UNRES_VENDOR}")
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
  # One package of the program and the Debian-only files; LICENSE is left out for copyright.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL unres debian)
endif()

include(CPack)
