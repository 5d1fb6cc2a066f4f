# The Debian package's compiler and linker flags: dpkg-buildflags with every hardening feature
# (fortify, stack protector, relro, bindnow, ...), added to this build's own. Needs dpkg-dev.
find_program(UNRES_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT UNRES_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "UNRES_DEBIAN_BUILDFLAGS is on, but dpkg-buildflags was not found "
                      "(Debian: apt-get install dpkg-dev)")
endif()
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          "${UNRES_DPKG_BUILDFLAGS}" --get ${kind}
                  OUTPUT_VARIABLE _unres_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _unres_rc)
  if(NOT _unres_rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${_unres_rc})")
  endif()
endforeach()
# The build type's flags come after these, so its -O level is the one that counts.
string(APPEND CMAKE_CXX_FLAGS " ${_unres_CPPFLAGS} ${_unres_CXXFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_unres_LDFLAGS}")
message(STATUS "dpkg-buildflags: ${_unres_CPPFLAGS} ${_unres_CXXFLAGS} | ${_unres_LDFLAGS}")
