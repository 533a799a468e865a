# Install layout: libraries in lib/, programs in bin/ (test in libexec/),
# headers in include/fei4readout/{comm,daq,standalone}/, a CMake package
# FEI4Readout with imported targets FEI4Readout::{Kestral,Vantor,Orlith},
# and pkg-config files kestral.pc, vantor.pc, orlith.pc.
include(CMakePackageConfigHelpers)

set(FEI4_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/FEI4Readout)

install(EXPORT FEI4ReadoutTargets
  NAMESPACE FEI4Readout::
  DESTINATION ${FEI4_CMAKE_DIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/FEI4ReadoutConfig.cmake.in
  ${PROJECT_BINARY_DIR}/FEI4ReadoutConfig.cmake
  INSTALL_DESTINATION ${FEI4_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/FEI4ReadoutConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/FEI4ReadoutConfig.cmake
  ${PROJECT_BINARY_DIR}/FEI4ReadoutConfigVersion.cmake
  DESTINATION ${FEI4_CMAKE_DIR})

# The .pc files find the prefix from their own folder, so that a tree
# installed with `cmake --install --prefix` or moved later stays usable.
set(FEI4_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH FEI4_PC_TO_PREFIX /prefix/${FEI4_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" FEI4_PC_TO_PREFIX "${FEI4_PC_TO_PREFIX}")
set(FEI4_PC_PREFIX "\${pcfiledir}/${FEI4_PC_TO_PREFIX}")
# A pkg-config client gets the libraries' language level as its compiler's
# flag for it (the CMake targets carry it as a compile feature).
set(FEI4_PC_CXX_STANDARD_FLAG ${CMAKE_CXX${FEI4_CXX_STANDARD}_STANDARD_COMPILE_OPTION})

foreach(lib Kestral Vantor Orlith)
  string(TOLOWER ${lib} pcname)
  if(lib STREQUAL "Kestral")
    set(FEI4_PC_REQUIRES "")
  else()
    set(FEI4_PC_REQUIRES "kestral")
  endif()
  set(FEI4_PC_LIB ${lib})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${pcname}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pcname}.pc
          DESTINATION ${FEI4_PC_DIR})
endforeach()
