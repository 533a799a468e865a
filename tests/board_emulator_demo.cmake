# The README's main job: both start programs against the board emulator,
# inside a private network namespace (ports 24 and 4660 are fixed in the
# programs; the namespace keeps them off this machine even for root).
add_test(NAME board_emulator_demo
         COMMAND sh ${PROJECT_SOURCE_DIR}/emulator/demo.sh --namespace ${PROJECT_BINARY_DIR})
# Both demo tests write the same demo-results folder.
set_tests_properties(board_emulator_demo PROPERTIES TIMEOUT 180 RESOURCE_LOCK demo_results
                     PASS_REGULAR_EXPRESSION "demo: done, no board needed")

# What demo.sh leaves in the temporary folder: nothing after a run that went
# well, its logs after --keep or a failure (then named in its output).
add_test(NAME board_emulator_demo_cleanup
         COMMAND ${CMAKE_COMMAND} -DDEMO=${PROJECT_SOURCE_DIR}/emulator/demo.sh -DBUILD=${PROJECT_BINARY_DIR}
                 -DSTUBS=${CMAKE_CURRENT_SOURCE_DIR}/demo_stubs -DWORK=${CMAKE_CURRENT_BINARY_DIR}/demo-cleanup
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/board_emulator_demo_check.cmake)
set_tests_properties(board_emulator_demo_cleanup PROPERTIES TIMEOUT 540 RESOURCE_LOCK demo_results)
