# The library configures without the sample's EGL and OpenGL ES packages: trees
# configured with ORBWEAVE_BUILD_SAMPLE off (with and without the tests), where
# pkg-config knows only the package the library needs (thrift), configure, and
# nothing they would build names EGL or GLES; the same with the sample on fails
# for want of EGL, which shows that the hiding works. Without the tests, the
# tree builds only what it installs; with them, no test of the sample's.
# Arguments (-D): SOURCE_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/pkgconfig)
execute_process(COMMAND pkg-config --variable=pcfiledir thrift OUTPUT_VARIABLE thrift_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know thrift")
endif()
configure_file(${thrift_dir}/thrift.pc ${WORK_DIR}/pkgconfig/thrift.pc COPYONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${WORK_DIR}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

foreach(variant "OFF;OFF" "OFF;ON" "ON;OFF")
  list(GET variant 0 sample)
  list(GET variant 1 tests)
  set(tree ${WORK_DIR}/build-sample-${sample}-tests-${tests})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G Ninja
                  -DORBWEAVE_BUILD_TESTS=${tests} -DORBWEAVE_BUILD_SAMPLE=${sample}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(sample STREQUAL "OFF")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "without the sample (tests ${tests}) the kit does not configure without EGL:\n${out}\n${err}")
    endif()
    file(READ ${tree}/build.ninja ninja)
    string(TOLOWER "${ninja}" ninja)
    if(ninja MATCHES "egl|gles")
      message(FATAL_ERROR "without the sample (tests ${tests}) the build names EGL or GLES")
    endif()
    if(NOT ninja MATCHES "make_target_model")
      message(FATAL_ERROR "the tree without the sample lacks make_target_model")
    endif()
    if(tests STREQUAL "OFF")
      # The library alone builds what it installs (the library, the model
      # writer and the renderer it trains with), nothing of the evaluation or
      # of the tests' scenes.
      execute_process(COMMAND ninja -C ${tree} -t commands all RESULT_VARIABLE result OUTPUT_VARIABLE steps
                      ERROR_VARIABLE err)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "the library's build commands cannot be listed:\n${err}")
      endif()
      if(steps MATCHES "[^\n]*(tools/evaluate/|orbweave_evaluation|target_scene|orbweave_scene)[^\n]*")
        message(FATAL_ERROR "the library's build makes what it does not install: ${CMAKE_MATCH_0}")
      endif()
      if(NOT steps MATCHES "-o tools/make_target_model[ \n]" OR NOT steps MATCHES "liborbweave\\.a")
        message(FATAL_ERROR "the library's build does not make what it installs:\n${steps}")
      endif()
    else()
      # The tests that need the sample are left out: nothing compiles them.
      execute_process(COMMAND ninja -C ${tree} -t commands all RESULT_VARIABLE result OUTPUT_VARIABLE commands
                      ERROR_VARIABLE err)
      if(NOT result EQUAL 0 OR commands MATCHES "demo_check")
        message(FATAL_ERROR "the tests without the sample build the demo's checks:\n${err}")
      endif()
    endif()
  elseif(result EQUAL 0 OR NOT "${out}${err}" MATCHES "egl")
    message(FATAL_ERROR "with the sample on and EGL hidden, the configuration did not fail on EGL:\n${out}\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "the library and its tests configure without the sample's EGL and OpenGL ES packages")
