# Runs emulator/demo.sh with TMPDIR set to a folder of this check's own and
# checks what it leaves there: nothing after a run that went well (and no
# log path in its output), the folder of logs, named in the output, after
# --keep or a failure. The failure comes from stand-ins for the programs
# (tests/demo_stubs/bin): the emulator says it is ready, tollan and merrow
# exit 3.
#
#   cmake -DDEMO=<demo.sh> -DBUILD=<build folder> -DSTUBS=<stub build folder>
#         -DWORK=<scratch folder> -P board_emulator_demo_check.cmake

function(run_demo name expected_result)
  set(tmp ${WORK}/${name})
  file(REMOVE_RECURSE ${tmp})
  file(MAKE_DIRECTORY ${tmp})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${tmp} sh ${DEMO} --namespace ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 170)
  if(NOT result STREQUAL expected_result)
    message(FATAL_ERROR "${name}: demo.sh ended with ${result}, not ${expected_result}:\n${out}")
  endif()
  file(GLOB left RELATIVE ${tmp} ${tmp}/*)
  set(demo_left "${left}" PARENT_SCOPE)
  set(demo_out "${out}" PARENT_SCOPE)
  set(demo_tmp "${tmp}" PARENT_SCOPE)
endfunction()

function(expect_kept name)
  list(LENGTH demo_left count)
  if(NOT count EQUAL 1 OR NOT demo_left MATCHES "^fei4-demo\\.")
    message(FATAL_ERROR "${name}: expected the folder of logs under ${demo_tmp}, found '${demo_left}'")
  endif()
  if(NOT demo_out MATCHES "demo: logs kept in ${demo_tmp}/${demo_left}")
    message(FATAL_ERROR "${name}: the output does not name the kept folder:\n${demo_out}")
  endif()
  file(REMOVE_RECURSE ${demo_tmp})
endfunction()

run_demo(done 0 ${BUILD})
if(demo_left)
  message(FATAL_ERROR "done: demo.sh left '${demo_left}' under ${demo_tmp}")
endif()
if(demo_out MATCHES "fei4-demo\\." OR NOT demo_out MATCHES "demo: done, no board needed")
  message(FATAL_ERROR "done: expected the end line and no log path:\n${demo_out}")
endif()

run_demo(keep 0 --keep ${BUILD})
expect_kept(keep)

run_demo(failed 1 ${STUBS})
expect_kept(failed)
if(NOT demo_out MATCHES "tollan: FAILED with exit status 3; its last lines \\(all of them in ${demo_tmp}/fei4-demo\\.[^/]+/tollan\\.log\\)")
  message(FATAL_ERROR "failed: the output does not name tollan's log:\n${demo_out}")
endif()
message(STATUS "demo.sh leaves nothing after a run that went well and keeps its logs when asked or failed")
