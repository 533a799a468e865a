# deliver_objects(<object-library> <Name>...)
# Copies the objects compiled from <Name>.cpp of an object library to
# ${FEI4_OBJECTS_DIR}/<Name>.o. They are the very objects the shared
# libraries are linked from, not a second compilation.
function(deliver_objects objlib)
  list(JOIN ARGN "|" names_joined)
  add_custom_target(${objlib}_deliver ALL
    COMMAND ${CMAKE_COMMAND}
            "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${objlib}>,|>"
            "-DNAMES=${names_joined}"
            -DDEST=${FEI4_OBJECTS_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/CopyObjects.cmake
    DEPENDS ${objlib}
    VERBATIM)
  install(DIRECTORY ${FEI4_OBJECTS_DIR}/
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/fei4readout/objects
          FILES_MATCHING PATTERN "*.o")
endfunction()
