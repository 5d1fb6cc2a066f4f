# Checks that the GoogleTest program PROGRAM holds exactly the tests in EXPECTED (Suite.Name;...),
# the list the build read from the program's sources and made a ctest test each of.
#   cmake -DPROGRAM=<program> -DEXPECTED=<Suite.Name;...> -P CheckTestList.cmake

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${out}${err}")
endif()

# The listing: "Suite." lines, each followed by "  Name" lines (comments after '#').
set(listed "")
string(REPLACE "\n" ";" lines "${out}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([A-Za-z0-9_]+)\\.$")
    set(suite ${CMAKE_MATCH_1})
  elseif(line MATCHES "^  ([A-Za-z0-9_]+)$")
    list(APPEND listed ${suite}.${CMAKE_MATCH_1})
  endif()
endforeach()

set(expected ${EXPECTED})
set(missing ${listed})
list(REMOVE_ITEM missing ${expected})
set(gone ${expected})
list(REMOVE_ITEM gone ${listed})
if(missing OR gone)
  message(FATAL_ERROR "the tests of ${PROGRAM} differ from the ctest tests made of its sources "
                      "(tests/CMakeLists.txt reads TEST and TEST_F lines)\n"
                      "  not a ctest test: ${missing}\n  not in the program: ${gone}")
endif()
list(LENGTH listed count)
message(STATUS "${count} tests, each a ctest test")
