# Install rules, the manual page and the packages.
#
#   cmake --install <build> --prefix <dir>   Linux: bin/unres, share/man/man1/unres.1,
#                                            share/doc/unres/{README.md,LICENSE}
#                                            Windows: unres.exe, README.md, LICENSE side by side
#   cpack (in the build directory)           Linux: unres_<version>_<arch>.deb
#                                            Windows: unres-<version>-win32.zip

include(GNUInstallDirs)

# The manual page carries the project version; everything else in it is written by hand.
set(UNRES_VERSION "${PROJECT_VERSION}")
set(UNRES_MAN_PAGE "${PROJECT_BINARY_DIR}/doc/unres.1")
configure_file("${PROJECT_SOURCE_DIR}/doc/unres.1" "${UNRES_MAN_PAGE}" @ONLY)

if(WIN32)
  # A Windows user unpacks the zip and finds the program and its two documents in one folder.
  install(TARGETS unres RUNTIME DESTINATION .)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION .)
else()
  install(TARGETS unres RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${UNRES_MAN_PAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()

# ---- Tests of what gets installed ---------------------------------------------------------------

if(UNRES_BUILD_TESTS)
  if(WIN32)
    set(_unres_installed "unres.exe;README.md;LICENSE")
  else()
    set(_unres_installed
        "${CMAKE_INSTALL_BINDIR}/unres;${CMAKE_INSTALL_MANDIR}/man1/unres.1"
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
set(CPACK_PACKAGE_VENDOR "The unres authors")
set(CPACK_PACKAGE_CONTACT "The unres authors")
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
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The runtime dependencies are read off the binary by dpkg-shlibdeps, so they follow whichever
  # libraries the build links (the C and C++ runtimes and the decoder's library).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
