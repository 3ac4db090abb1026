# The product's tooling does not depend on test code: no source under tools/,
# bench/ or sample/ includes a header from tests/ or names a file there, and a
# tree configured without the tests, with the benchmarks, the sample and the
# tools (and, where clang is found, the fuzz targets), builds nothing from
# tests/. Test fixtures compiled into such a program bring the test framework
# with them (the watchdog names the running test) or replace the global
# operator new (the allocation watch).
# Arguments (-D): SOURCE_DIR, WORK_DIR.
set(test_folder ${SOURCE_DIR}/tests/)

foreach(folder tools bench sample)
  file(GLOB_RECURSE sources ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h
    ${SOURCE_DIR}/${folder}/*.c ${SOURCE_DIR}/${folder}/CMakeLists.txt ${SOURCE_DIR}/${folder}/*.cmake)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]tests/")
    if(includes)
      message(FATAL_ERROR "${source} includes test code: ${includes}")
    endif()
    if(source MATCHES "(CMakeLists\\.txt|\\.cmake)$")
      file(STRINGS ${source} references REGEX "SOURCE_DIR}/tests/")
      if(references)
        message(FATAL_ERROR "${source} names test code: ${references}")
      endif()
    endif()
  endforeach()
endforeach()

# Configures a tree in WORK_DIR/<name> with the given options and fails if its
# build names a file under tests/.
function(expect_no_test_code name)
  set(tree ${WORK_DIR}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G Ninja ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the ${name} tree does not configure:\n${out}\n${err}")
  endif()
  file(READ ${tree}/build.ninja ninja)
  string(FIND "${ninja}" "${test_folder}" at)
  if(NOT at EQUAL -1)
    string(SUBSTRING "${ninja}" ${at} 200 context)
    message(FATAL_ERROR "the ${name} tree builds test code: ${context}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
expect_no_test_code(bench-sample-tools -DORBWEAVE_BUILD_TESTS=OFF -DORBWEAVE_BUILD_BENCH=ON
  -DORBWEAVE_BUILD_SAMPLE=ON)
# The fuzz targets as scripts/fuzz configures them.
find_program(clang_c clang)
find_program(clang_cxx clang++)
if(clang_c AND clang_cxx)
  expect_no_test_code(fuzz -DORBWEAVE_BUILD_TESTS=OFF -DORBWEAVE_BUILD_FUZZ=ON
    -DCMAKE_C_COMPILER=${clang_c} -DCMAKE_CXX_COMPILER=${clang_cxx})
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "tools, benchmarks and sample build without test code")
