// fei4readout: FE-I4B data records, the register map, a readout board's
// session and the scans, for Python.
#include "python/Bindings.h"

PYBIND11_MODULE(fei4readout, m) {
  m.doc() =
      "FE-I4B readout from Python: decode_records() for 24-bit data records, the global register "
      "map (fields(), field(), startup_registers()), Board for a readout board, run_scan() and "
      "SimulatedChip for scans.";
  fei4py::bindErrors(m);
  fei4py::bindDecode(m);
  fei4py::bindRegisterMap(m);
  fei4py::bindScan(m);
  fei4py::bindBoard(m);
}
