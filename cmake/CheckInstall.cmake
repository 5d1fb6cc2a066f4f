# Installs the build in BUILD_DIR into a scratch prefix and checks that exactly the files in
# EXPECTED (paths relative to the prefix) are installed, and that each is not empty.
#   cmake -DBUILD_DIR=<dir> -DEXPECTED=<path;...> -P CheckInstall.cmake

get_filename_component(build_dir "${BUILD_DIR}" ABSOLUTE)
set(prefix "${build_dir}/install-check")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${build_dir}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files differ\n  expected: ${expected}\n  installed: ${installed}")
endif()
foreach(path IN LISTS installed)
  file(SIZE "${prefix}/${path}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "installed file is empty: ${path}")
  endif()
endforeach()
file(REMOVE_RECURSE "${prefix}")
