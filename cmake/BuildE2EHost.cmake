# Makes or updates the native build of the end-to-end tests that the Windows build runs on its
# unres.exe: a plain native configure of the project in BINARY_DIR (unless it is configured
# already), then a build of the unres_e2e_tests target alone.
#   cmake -DSOURCE_DIR=<dir> -DBINARY_DIR=<dir> -DGENERATOR=<name> -DCXX=<compiler>
#         -DWERROR=<ON|OFF> -P BuildE2EHost.cmake

if(NOT EXISTS "${BINARY_DIR}/CMakeCache.txt")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G "${GENERATOR}"
            -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${CXX}" "-DUNRES_WERROR=${WERROR}"
            -DBUILD_TESTING=ON
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${BINARY_DIR}/CMakeCache.txt")
    message(FATAL_ERROR "configuring the native end-to-end tests in ${BINARY_DIR} failed (${rc})")
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" --target unres_e2e_tests
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the native end-to-end tests in ${BINARY_DIR} failed (${rc})")
endif()
