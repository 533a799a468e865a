# The README's main job: both start programs against the board emulator,
# inside a private network namespace (ports 24 and 4660 are fixed in the
# programs; the namespace keeps them off this machine even for root).
if(TARGET tollan AND TARGET merrow AND TARGET board_emulator)
  add_test(NAME board_emulator_demo
           COMMAND sh ${PROJECT_SOURCE_DIR}/emulator/demo.sh --namespace ${PROJECT_BINARY_DIR})
  set_tests_properties(board_emulator_demo PROPERTIES TIMEOUT 180
                       PASS_REGULAR_EXPRESSION "demo: done, no board needed")
endif()
