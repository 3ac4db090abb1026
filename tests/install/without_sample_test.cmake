# The library configures without the sample's EGL and OpenGL ES packages: a
# tree configured with ORBWEAVE_BUILD_SAMPLE off, where pkg-config knows only
# the packages the library needs (thrift), configures, and nothing it would
# build names EGL or GLES; the same with the sample on fails for want of EGL,
# which shows that the hiding works.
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

foreach(sample OFF ON)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build-${sample} -G Ninja
                  -DORBWEAVE_BUILD_TESTS=OFF -DORBWEAVE_BUILD_SAMPLE=${sample}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(sample STREQUAL "OFF")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the library alone does not configure without EGL:\n${out}\n${err}")
    endif()
    file(READ ${WORK_DIR}/build-OFF/build.ninja ninja)
    string(TOLOWER "${ninja}" ninja)
    if(ninja MATCHES "egl|gles")
      message(FATAL_ERROR "the library's build names EGL or GLES")
    endif()
    if(NOT ninja MATCHES "make_target_model")
      message(FATAL_ERROR "the tree without the sample lacks make_target_model")
    endif()
  elseif(result EQUAL 0 OR NOT "${out}${err}" MATCHES "egl")
    message(FATAL_ERROR "with the sample on and EGL hidden, the configuration did not fail on EGL:\n${out}\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "the library configures without the sample's EGL and OpenGL ES packages")
