# Installs the build into a fresh prefix and uses it as a host would: makes an
# image-target model with the installed make_target_model, builds a program and
# a shared-object plug-in (opened by a loader with dlopen) through
# find_package(orbweave) and through pkg-config, with and without --static, and
# runs them all. The versions of the header, the CMake package and orbweave.pc
# must agree.
# Arguments (-D): BUILD_DIR, SOURCE_DIR, WORK_DIR, C_COMPILER, SANITIZER_FLAGS
# (the build's sanitizer flags, handed to the consumers on their command
# line), PHOTO (a PNG to make the model from).
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
  set(run_error "${err}" PARENT_SCOPE)
endfunction()

# A consumer's run: it passes its checks, names the expected version, and
# says nothing about the image-target model on standard error.
function(expect_consumer_ok)
  run(${ARGV})
  if(NOT run_output MATCHES "consumer: ok ${expected_version}\n")
    message(FATAL_ERROR "${ARGV} printed\n${run_output}\nnot \"consumer: ok ${expected_version}\"")
  endif()
  if(run_error MATCHES "image target|image model")
    message(FATAL_ERROR "${ARGV} complained about the model:\n${run_error}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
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

# The versions: the header's macros, the CMake package's version file and
# orbweave.pc say the same.
file(STRINGS ${prefix}/include/orbweave/orbweave.h version_line REGEX "^#define ORBWEAVE_VERSION_STRING ")
string(REGEX MATCH "\"([0-9.]+)\"" _ "${version_line}")
set(expected_version ${CMAKE_MATCH_1})
file(GLOB_RECURSE version_file ${prefix}/*/orbweaveConfigVersion.cmake)
file(STRINGS "${version_file}" package_version_line REGEX "set\\(PACKAGE_VERSION ")
if(NOT package_version_line MATCHES "\"${expected_version}\"")
  message(FATAL_ERROR "${version_file}: ${package_version_line}, but the header says ${expected_version}")
endif()
file(GLOB pc_file ${prefix}/*/pkgconfig/orbweave.pc ${prefix}/*/*/pkgconfig/orbweave.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --modversion orbweave)
string(STRIP "${run_output}" pc_version)
if(NOT pc_version STREQUAL expected_version)
  message(FATAL_ERROR "orbweave.pc has version ${pc_version}, the header ${expected_version}")
endif()

# The installed command makes a model from the host's own image; a bare file
# name is a file in the working directory.
if(NOT EXISTS ${prefix}/bin/make_target_model)
  message(FATAL_ERROR "make_target_model is not installed")
endif()
configure_file(${PHOTO} "${WORK_DIR}/my photo.png" COPYONLY)
execute_process(COMMAND ${prefix}/bin/make_target_model "my photo.png" own.model --width 200
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT EXISTS ${WORK_DIR}/own.model)
  message(FATAL_ERROR "make_target_model failed (${result}):\n${out}\n${err}")
endif()
set(model ${WORK_DIR}/own.model)

separate_arguments(flags UNIX_COMMAND "${SANITIZER_FLAGS}")

# Through the CMake package: the program, and the plug-in opened by the loader.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install -B ${WORK_DIR}/cmake-build -G Ninja
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_C_FLAGS=${SANITIZER_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS}" "-DCMAKE_SHARED_LINKER_FLAGS=${SANITIZER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
expect_consumer_ok(${WORK_DIR}/cmake-build/consumer ${model})
expect_consumer_ok(${WORK_DIR}/cmake-build/loader ${WORK_DIR}/cmake-build/libplugin.so ${model})

# Through pkg-config: the same flags serve a static and a plain link (the
# library is static either way), for the program and for the plug-in.
set(sources ${SOURCE_DIR}/tests/install/host_checks.c)
foreach(form plain static)
  set(static_flag)
  if(form STREQUAL "static")
    set(static_flag --static)
  endif()
  run(pkg-config --cflags --libs ${static_flag} orbweave)
  string(STRIP "${run_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  run(${C_COMPILER} -std=c99 ${flags} ${SOURCE_DIR}/tests/install/consumer.c ${sources}
      -o ${WORK_DIR}/consumer-pc-${form} ${pc_flags})
  expect_consumer_ok(${WORK_DIR}/consumer-pc-${form} ${model})
  run(${C_COMPILER} -std=c99 -fPIC -shared ${flags} ${SOURCE_DIR}/tests/install/plugin.c ${sources}
      -o ${WORK_DIR}/plugin-pc-${form}.so ${pc_flags})
  run(${C_COMPILER} -std=c99 ${flags} ${SOURCE_DIR}/tests/install/loader.c -o ${WORK_DIR}/loader-pc -ldl)
  expect_consumer_ok(${WORK_DIR}/loader-pc ${WORK_DIR}/plugin-pc-${form}.so ${model})
endforeach()
message(STATUS "the installed package and orbweave.pc (with and without --static) build working programs "
               "and plug-ins; make_target_model makes models the kit registers")
