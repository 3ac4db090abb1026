# scripts/evaluate writes only into folders of its own: a new or empty folder
# (which it marks), or one an earlier evaluation marked, where it replaces its
# own outputs and nothing else; any other folder is refused before anything
# is built, with its files untouched. The cases run the script's folder claim
# (tools/evaluate/output_folder.sh), and the script itself on a folder it must
# refuse, which returns before the script builds anything.
# Arguments (-D): SOURCE_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(claim "source ${SOURCE_DIR}/tools/evaluate/output_folder.sh && claim_output_folder \"$1\" \"$2\"")

# Runs the claim of `dir` (own: 1 for the default folder in the build tree)
# and puts its status and standard error into result and error.
function(run_claim dir own)
  execute_process(COMMAND bash -c "${claim}" claim ${dir} ${own}
                  RESULT_VARIABLE status ERROR_VARIABLE message)
  set(result ${status} PARENT_SCOPE)
  set(error "${message}" PARENT_SCOPE)
endfunction()

function(expect_file path what)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${what}: ${path} is gone")
  endif()
endfunction()

function(expect_no_file path what)
  if(EXISTS ${path})
    message(FATAL_ERROR "${what}: ${path} is still there")
  endif()
endfunction()

# A folder of the user's with files in it: refused, untouched, and the message
# names the folder.
set(foreign ${WORK_DIR}/results)
file(WRITE ${foreign}/notes.txt "the user's notes\n")
file(MAKE_DIRECTORY ${foreign}/runs)
file(WRITE ${foreign}/runs/keep.run "a file of the user's\n")
run_claim(${foreign} 0)
if(result EQUAL 0 OR NOT error MATCHES "did not write")
  message(FATAL_ERROR "a folder of the user's was accepted (status ${result}): ${error}")
endif()
expect_file(${foreign}/notes.txt "a refused folder")
expect_file(${foreign}/runs/keep.run "a refused folder")
expect_no_file(${foreign}/.orbweave-evaluation "a refused folder")

# A file is no folder.
run_claim(${foreign}/notes.txt 0)
if(result EQUAL 0 OR NOT error MATCHES "not a folder")
  message(FATAL_ERROR "a file was accepted as the output folder (status ${result}): ${error}")
endif()

# A new folder, and an empty one: made and marked.
foreach(fresh new empty)
  set(dir ${WORK_DIR}/${fresh}/out)
  if(fresh STREQUAL empty)
    file(MAKE_DIRECTORY ${dir})
  endif()
  run_claim(${dir} 0)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "a ${fresh} folder was refused: ${error}")
  endif()
  expect_file(${dir}/.orbweave-evaluation "a ${fresh} folder")
endforeach()

# A marked folder: the evaluation's own outputs go, anything else stays.
set(marked ${WORK_DIR}/new/out)
foreach(item runs/old.run data/old/run.json plots/old.png jobs.txt table.md)
  file(WRITE ${marked}/${item} "an earlier evaluation's\n")
endforeach()
file(WRITE ${marked}/notes.txt "the user's notes\n")
run_claim(${marked} 0)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a folder an earlier evaluation wrote was refused: ${error}")
endif()
foreach(item runs data plots jobs.txt table.md)
  expect_no_file(${marked}/${item} "a folder an earlier evaluation wrote")
endforeach()
expect_file(${marked}/notes.txt "a folder an earlier evaluation wrote")
expect_file(${marked}/.orbweave-evaluation "a folder an earlier evaluation wrote")

# The default folder in the build tree, written before folders were marked.
set(default ${WORK_DIR}/build/evaluate/report)
file(WRITE ${default}/runs/old.run "an earlier evaluation's\n")
run_claim(${default} 1)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the default folder was refused: ${error}")
endif()
expect_no_file(${default}/runs "the default folder")

# The script refuses the user's folder before it installs or builds anything
# (its build folder is never made).
execute_process(COMMAND ${CMAKE_COMMAND} -E env ORBWEAVE_EVALUATE_BUILD_DIR=${WORK_DIR}/no-build
                        ${SOURCE_DIR}/scripts/evaluate --out ${foreign}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(status EQUAL 0 OR NOT err MATCHES "did not write")
  message(FATAL_ERROR "scripts/evaluate --out on a folder of the user's: status ${status}\n${out}\n${err}")
endif()
expect_file(${foreign}/notes.txt "scripts/evaluate --out")
expect_file(${foreign}/runs/keep.run "scripts/evaluate --out")
if(EXISTS ${WORK_DIR}/no-build)
  message(FATAL_ERROR "scripts/evaluate built before it refused the output folder")
endif()

# --help says so.
execute_process(COMMAND ${SOURCE_DIR}/scripts/evaluate --help RESULT_VARIABLE status OUTPUT_VARIABLE help)
if(NOT status EQUAL 0 OR NOT help MATCHES "--out DIR takes a new or empty folder")
  message(FATAL_ERROR "scripts/evaluate --help does not say which folders --out takes:\n${help}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "scripts/evaluate writes only into folders of its own")
