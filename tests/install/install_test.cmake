# Installs the build into a fresh prefix and uses it as a host would: makes an
# image-target model with the installed make_target_model, builds a program and
# a shared-object plug-in (opened by a loader with dlopen) through
# find_package(orbweave) and through pkg-config, with and without --static, and
# runs them all. The versions of the header, the CMake package and orbweave.pc
# must agree. A plug-in linked as the package and orbweave.pc say exports only
# its own functions; one linked with the bare archive exports the C interface
# and nothing of the kit's own code. In either, a library of the host's own,
# loaded globally before it, does not replace a function inside the kit that
# has the same name.
# A host that loads a map by mistake from a file of zeros keeps its saved map.
# Arguments (-D): BUILD_DIR, SOURCE_DIR, WORK_DIR, C_COMPILER, SANITIZER_FLAGS
# (the build's sanitizer flags, handed to the consumers on their command
# line), PHOTO (a PNG to make the model from), NM (binutils' nm), MAP_WRITER
# (a program of the build that writes a map file of the test scene).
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

# The functions of the C interface, as the installed header declares them.
file(READ ${prefix}/include/orbweave/orbweave.h header)
string(REGEX MATCHALL "ORBWEAVE_API [^;(]*[ *]orbweave_[a-z_0-9]+\\(" declarations "${header}")
set(api_functions "")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "orbweave_[a-z_0-9]+\\($" name "${declaration}")
  string(REPLACE "(" "" name "${name}")
  list(APPEND api_functions ${name})
endforeach()
list(LENGTH api_functions api_count)
if(api_count LESS 30)
  message(FATAL_ERROR "found ${api_count} functions marked ORBWEAVE_API in the installed header")
endif()

# The kit's internal function that clash.c defines too, by its linker name in
# the installed library (so that a rename of the function shows here).
file(GLOB_RECURSE archive ${prefix}/liborbweave.a)
run(${NM} -g --defined-only ${archive})
string(REGEX MATCH "[ \t]T[ \t]+([_A-Za-z0-9]*print_warning_banner[_A-Za-z0-9]*)" _ "${run_output}")
set(clash_symbol "${CMAKE_MATCH_1}")
if(NOT clash_symbol)
  message(FATAL_ERROR "${archive} defines no print_warning_banner: clash.c needs another internal function")
endif()

# The names a plug-in's dynamic symbol table defines, demangled, besides those
# the linker adds (list `names_out`).
function(exported_names plugin names_out)
  run(${NM} -D --defined-only -C ${plugin})
  # Square brackets ("operator[]") would join list elements.
  string(REPLACE "[" "{" text "${run_output}")
  string(REPLACE "]" "}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]* *[A-Za-z] (.+)$")
      set(name "${CMAKE_MATCH_1}")
      if(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
        list(APPEND names "${name}")
      endif()
    endif()
  endforeach()
  set(${names_out} "${names}" PARENT_SCOPE)
endfunction()

function(fail_with_names plugin what names)
  list(LENGTH names count)
  list(SUBLIST names 0 30 shown)
  list(JOIN shown "\n  " shown)
  message(FATAL_ERROR "${plugin} exports ${count} ${what}, among them:\n  ${shown}")
endfunction()

# Linked as the package says: the plug-in's own functions (orbweave_plugin_run,
# orbweave_host_checks) and nothing from the archive.
function(expect_only_own_names_exported plugin)
  exported_names(${plugin} names)
  list(FILTER names EXCLUDE REGEX "^orbweave_(plugin_run|host_checks)$")
  if(names)
    fail_with_names(${plugin} "names besides its own" "${names}")
  endif()
endfunction()

# Linked with the bare archive: the whole C interface, and of the rest only
# instantiations of standard-library and boost templates over their own types
# (which the kit's hidden visibility cannot reach): no function or object of
# the kit, and no instantiation involving its types, TooN or nanoflann.
function(expect_no_kit_names_exported plugin)
  exported_names(${plugin} names)
  set(kit "")
  foreach(name IN LISTS names)
    if(name MATCHES "^orbweave_")
      continue()
    endif()
    string(REGEX REPLACE "^(typeinfo name|typeinfo|vtable|VTT|construction vtable|guard variable) for " "" entity
           "${name}")
    if(NOT entity MATCHES "^([^(]* )?(std|__gnu_cxx|boost)::"
       OR name MATCHES "(slam|vision|SIFT|SURF|bundleadjuster|ransac_detail|sift_pool_detail|thrift_codec_detail|corvane|TooN|nanoflann)::")
      list(APPEND kit "${name}")
    endif()
  endforeach()
  if(kit)
    fail_with_names(${plugin} "names of the kit's own code" "${kit}")
  endif()
  foreach(function IN LISTS api_functions)
    list(FIND names ${function} at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${plugin} does not export ${function}")
    endif()
  endforeach()
endfunction()

# The plug-in run with the host's library of the clashing name loaded first:
# the kit's own banner appears (66 '!' framing it), the host's function never
# runs.
function(expect_kit_function_kept loader clash plugin)
  run(${loader} --global ${clash} ${plugin} ${model})
  string(REPEAT "!" 66 frame)
  if(run_output MATCHES "clash:" OR NOT run_error MATCHES "${frame}")
    message(FATAL_ERROR "a library of the host's loaded before ${plugin} replaced the kit's print_warning_banner "
                        "(${clash_symbol}):\n${run_output}\n${run_error}")
  endif()
endfunction()

# Through the CMake package: the program, and the plug-in opened by the loader.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install -B ${WORK_DIR}/cmake-build -G Ninja
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_C_FLAGS=${SANITIZER_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS}" "-DCMAKE_SHARED_LINKER_FLAGS=${SANITIZER_FLAGS}"
    -DCLASH_SYMBOL=${clash_symbol})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
expect_consumer_ok(${WORK_DIR}/cmake-build/consumer ${model})
expect_consumer_ok(${WORK_DIR}/cmake-build/loader ${WORK_DIR}/cmake-build/libplugin.so ${model})
set(clash ${WORK_DIR}/cmake-build/libclash.so)
expect_only_own_names_exported(${WORK_DIR}/cmake-build/libplugin.so)
expect_kit_function_kept(${WORK_DIR}/cmake-build/loader ${clash} ${WORK_DIR}/cmake-build/libplugin.so)

# Configuration files as a host meets them: a file is applied whole or not at
# all, and a file with a wrong line changes nothing (the camera stays the base
# configuration's, x 383.6 for the point the host projects) and is named with
# the call and the line; a folder where a file should be is named too.
set(config_folder ${WORK_DIR}/config)
set(camera_line "vision.camera_parameters = 0.5;0;1.3333;0.5;0.5\n")
foreach(case good wrong_line folder)
  file(REMOVE_RECURSE ${config_folder})
  file(MAKE_DIRECTORY ${config_folder})
  set(expected_error "")
  if(case STREQUAL "good")
    file(WRITE ${config_folder}/Orbweave.conf "${camera_line}")
    set(expected_x 351.5)
  elseif(case STREQUAL "wrong_line")
    file(WRITE ${config_folder}/Orbweave.conf "${camera_line}bare words\n")
    set(expected_x 383.6)
    string(CONCAT expected_error "configuration file '${config_folder}/Orbweave.conf', line 2: unrecognized "
                                 "line in 'bare words'; nothing of the file is applied")
  else()
    file(MAKE_DIRECTORY ${config_folder}/Orbweave.conf)
    set(expected_x 383.6)
    set(expected_error "configuration file '${config_folder}/Orbweave.conf' cannot be read: Is a directory")
  endif()
  run(${WORK_DIR}/cmake-build/config_host ${config_folder})
  if(NOT run_output STREQUAL "camera x ${expected_x}\n")
    message(FATAL_ERROR "configuration file (${case}): the host printed\n${run_output}\nnot \"camera x ${expected_x}\"")
  endif()
  if(expected_error STREQUAL "")
    set(expected_stderr "")
  else()
    set(expected_stderr "Exception: orbweave_load_config_path: ${expected_error}\n")
  endif()
  if(NOT run_error STREQUAL expected_stderr)
    message(FATAL_ERROR "configuration file (${case}): standard error\n${run_error}\nnot\n${expected_stderr}")
  endif()
endforeach()

# The map host: a map of an earlier session, saved, a file of zeros loaded by
# mistake, saved again; the map survives.
file(MAKE_DIRECTORY ${WORK_DIR}/maps)
run(${MAP_WRITER} ${WORK_DIR}/maps/earlier.map)
run(${WORK_DIR}/cmake-build/map_keeper ${WORK_DIR}/maps/earlier.map ${WORK_DIR}/maps)
if(NOT run_output MATCHES "map keeper: ok\n")
  message(FATAL_ERROR "map_keeper printed\n${run_output}\n${run_error}")
endif()
if(NOT run_output MATCHES "Error loading map from ${WORK_DIR}/maps/download.map: ")
  message(FATAL_ERROR "map_keeper's load of zeros was not reported:\n${run_output}\n${run_error}")
endif()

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
  expect_only_own_names_exported(${WORK_DIR}/plugin-pc-${form}.so)
  expect_kit_function_kept(${WORK_DIR}/loader-pc ${clash} ${WORK_DIR}/plugin-pc-${form}.so)
endforeach()

# A plug-in linked with the bare archive, as a build that leaves out the
# package's link options would: the kit's hidden visibility alone keeps its
# names out of the exports and out of reach of the host's.
list(FILTER pc_flags EXCLUDE REGEX "exclude-libs")
run(${C_COMPILER} -std=c99 -fPIC -shared ${flags} ${SOURCE_DIR}/tests/install/plugin.c ${sources}
    -o ${WORK_DIR}/plugin-bare.so ${pc_flags})
expect_consumer_ok(${WORK_DIR}/loader-pc ${WORK_DIR}/plugin-bare.so ${model})
expect_no_kit_names_exported(${WORK_DIR}/plugin-bare.so)
expect_kit_function_kept(${WORK_DIR}/loader-pc ${clash} ${WORK_DIR}/plugin-bare.so)
message(STATUS "the installed package and orbweave.pc (with and without --static) build working programs "
               "and plug-ins that export none of the kit's internal names; make_target_model makes models the kit "
               "registers; a host keeps its map through a load of a file of zeros")
