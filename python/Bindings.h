#ifndef PYTHON_BINDINGS_H
#define PYTHON_BINDINGS_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "chip/RegisterMap.h"

// The parts of the fei4readout module, each bound by its own function
// (python/Module.cpp calls them in order), and the helpers they share.
namespace fei4py {

namespace py = pybind11;

void bindErrors(py::module_& m);
void bindDecode(py::module_& m);
void bindRegisterMap(py::module_& m);
void bindScan(py::module_& m);
void bindBoard(py::module_& m);

// Runs f with the GIL released: blocking work lets other Python threads run.
template <typename F>
auto withoutGil(F&& f) {
  py::gil_scoped_release release;
  return std::forward<F>(f)();
}

// A str or os.PathLike as a file name.
std::string pathText(const py::object& path);

// Global registers 0-35 as a uint16 array (index = register).
py::array registerArray(const fei4::RegisterImage& image);

}  // namespace fei4py

#endif
