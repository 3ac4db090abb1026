# Installs the build into a fresh prefix and builds the consumer twice, through
# find_package(orbweave) and through pkg-config --static, then runs both.
# Arguments (-D): BUILD_DIR, SOURCE_DIR, WORK_DIR, C_COMPILER, SANITIZER_FLAGS
# (the build's sanitizer flags, handed to the consumer on its command line).
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Nothing installed names the source or the build folder, and no internal
# header is installed.
file(GLOB_RECURSE installed ${prefix}/*)
foreach(file IN LISTS installed)
  if(file MATCHES "\\.(cmake|pc|h)$")
    file(READ ${file} text)
    foreach(folder ${SOURCE_DIR} ${BUILD_DIR})
      string(FIND "${text}" "${folder}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${file} names ${folder}")
      endif()
    endforeach()
  endif()
  if(file MATCHES "\\.h$" AND NOT file MATCHES "/include/orbweave/orbweave\\.h$")
    message(FATAL_ERROR "internal header installed: ${file}")
  endif()
endforeach()

separate_arguments(flags UNIX_COMMAND "${SANITIZER_FLAGS}")

# Through the CMake package.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install -B ${WORK_DIR}/cmake-build -G Ninja
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_C_FLAGS=${SANITIZER_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)

# Through pkg-config.
file(GLOB pc_file ${prefix}/*/pkgconfig/orbweave.pc ${prefix}/*/*/pkgconfig/orbweave.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs --static orbweave OUTPUT_VARIABLE pc_flags
                RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know orbweave")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${C_COMPILER} -std=c99 ${flags} ${SOURCE_DIR}/tests/install/consumer.c -o ${WORK_DIR}/consumer-pc ${pc_flags})
run(${WORK_DIR}/consumer-pc)
message(STATUS "installed package and orbweave.pc both build a working consumer")
