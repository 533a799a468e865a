# libVantor and libOrlith both carry the chip layer (chip/, namespace fei4)
# and the detector model; a program loads both. Neither may export a symbol
# of the internal libraries, and the two may export no symbol in common.
add_test(NAME ExportedSymbols
         COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM}
                 -DLIBRARIES=$<TARGET_FILE:Vantor>|$<TARGET_FILE:Orlith>
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exported_symbols.cmake)
