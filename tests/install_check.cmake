# Install check. Included by tests/CMakeLists.txt, this file registers a CTest
# entry; run by that entry (cmake -P), it installs the build tree into a
# fresh prefix, checks the layout, and builds and runs tests/client against
# the installed tree, once through the CMake package and once through the
# pkg-config files.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  # The Python module is checked when it installs under the prefix.
  set(python_module_dir "")
  if(TARGET fei4readout AND NOT IS_ABSOLUTE "${FEI4_PYTHON_INSTALL_DIR}")
    set(python_module_dir ${FEI4_PYTHON_INSTALL_DIR})
  endif()
  add_test(NAME InstallCheck
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DWORK_DIR=${PROJECT_BINARY_DIR}/install-check
      -DCLIENT_DIR=${CMAKE_CURRENT_LIST_DIR}/client
      -DGENERATOR=${CMAKE_GENERATOR}
      -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
      -DCXX=${CMAKE_CXX_COMPILER}
      -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DBINDIR=${CMAKE_INSTALL_BINDIR}
      -DLIBEXECDIR=${CMAKE_INSTALL_LIBEXECDIR}
      # A sanitized build's libraries need the sanitizer runtime in the
      # client's link, so the client is built with the same flags.
      "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
      "-DEXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
      -DPYTHON_MODULE_DIR=${python_module_dir}
      -DPYTHON=${FEI4_PYTHON}
      -P ${CMAKE_CURRENT_LIST_FILE})
  set_tests_properties(InstallCheck PROPERTIES TIMEOUT 280 RUN_SERIAL TRUE)
  return()
endif()

# Every step is bounded; a step that runs longer fails the check.
set(STEP_TIMEOUT 120)

function(run_step what)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT ${STEP_TIMEOUT})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

function(expect_client_output binary)
  run_step("running ${binary}" "${binary}")
  set(expected "packet size 10\nvalue 4660\nchips 2 modules 1\n")
  if(NOT step_output STREQUAL expected)
    message(FATAL_ERROR "${binary} printed:\n${step_output}\nexpected:\n${expected}")
  endif()
endfunction()

set(PREFIX "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

run_step("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}")

# Layout. The decoder check program stays off PATH: bin/test would shadow the
# shell's own test command.
foreach(path
    ${LIBDIR}/libKestral.so ${LIBDIR}/libVantor.so
    ${LIBDIR}/libOrlith.so
    ${LIBDIR}/cmake/FEI4Readout/FEI4ReadoutConfig.cmake
    ${LIBDIR}/pkgconfig/kestral.pc ${LIBDIR}/pkgconfig/vantor.pc
    ${LIBDIR}/pkgconfig/orlith.pc
    ${LIBDIR}/fei4readout/objects/Module.o
    ${LIBDIR}/fei4readout/objects/FEI4B.o
    include/fei4readout/daq/System.h include/fei4readout/standalone/System.h
    ${LIBEXECDIR}/fei4readout/test ${BINDIR}/fei4ctl)
  expect_file(${path})
endforeach()
file(GLOB installed_programs "${PREFIX}/${BINDIR}/*")
foreach(program IN LISTS installed_programs)
  get_filename_component(name "${program}" NAME)
  if(name STREQUAL "test" OR name STREQUAL "decode_check")
    message(FATAL_ERROR "the decoder check program is installed on PATH: ${program}")
  endif()
endforeach()
if(EXISTS "${PREFIX}/${LIBEXECDIR}/fei4readout/decode_check")
  message(FATAL_ERROR "the decoder check program is installed under its target name")
endif()

# The installed program finds its libraries from where it was installed.
run_step("installed test" "${PREFIX}/${LIBEXECDIR}/fei4readout/test")
if(NOT step_output MATCHES "^>>> decode_test\n.*Error Counter  : 1023\n\n$")
  message(FATAL_ERROR "installed test printed:\n${step_output}")
endif()

# The operator's tool runs from where it was installed.
run_step("installed fei4ctl" "${PREFIX}/${BINDIR}/fei4ctl" --help)
if(NOT step_output MATCHES "Example:\n  fei4ctl ")
  message(FATAL_ERROR "installed fei4ctl --help printed:\n${step_output}")
endif()
# The monitor finds its scripts and page beside the installed programs.
run_step("installed fei4monitor" "${PREFIX}/${BINDIR}/fei4monitor" --help)
if(NOT step_output MATCHES "usage: fei4monitor" OR NOT EXISTS "${PREFIX}/${LIBEXECDIR}/fei4readout/monitor/static/monitor.js")
  message(FATAL_ERROR "installed fei4monitor --help printed:\n${step_output}")
endif()

# The Python module imports from the prefix's site-packages, finding the
# installed libraries beside it.
if(PYTHON_MODULE_DIR)
  run_step("installed Python module" "${CMAKE_COMMAND}" -E env "PYTHONPATH=${PREFIX}/${PYTHON_MODULE_DIR}"
    "${PYTHON}" -c "import fei4readout as m\nprint(m.__file__)\nprint(m.field('PlsrDAC').register)")
  if(NOT step_output MATCHES "^${PREFIX}/${PYTHON_MODULE_DIR}/fei4readout[^/\n]*\\.so\n21\n$")
    message(FATAL_ERROR "the installed Python module printed:\n${step_output}")
  endif()
endif()

# A client project through the CMake package.
run_step("client configure" "${CMAKE_COMMAND}" -S "${CLIENT_DIR}" -B "${WORK_DIR}/client"
  -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
  "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
run_step("client build" "${CMAKE_COMMAND}" --build "${WORK_DIR}/client")
expect_client_output("${WORK_DIR}/client/client")

# The same client through the pkg-config files.
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is needed to check the installed .pc files")
endif()
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
run_step("pkg-config" "${PKG_CONFIG}" --cflags --libs vantor orlith)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
run_step("client build with pkg-config" "${CXX}" ${cxx_flags} -o "${WORK_DIR}/client-pc"
  "${CLIENT_DIR}/client.cpp" ${pc_flags} "-Wl,-rpath,${PREFIX}/${LIBDIR}")
expect_client_output("${WORK_DIR}/client-pc")

message(STATUS "install check passed: ${PREFIX}")
