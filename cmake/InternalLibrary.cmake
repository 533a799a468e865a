# fei4_internal_library(<name> <source>...)
# A static library of the project's own (chip/, text/, ...), compiled into the
# shared libraries that link it PRIVATE: position-independent, and with its
# symbols hidden, so that no shared library exports them and two shared
# libraries that both carry it export nothing in common. Nothing installed.
function(fei4_internal_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_compile_features(${name} PUBLIC cxx_std_${FEI4_CXX_STANDARD})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE fei4_warnings)
endfunction()
