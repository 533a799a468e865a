/*
 * Builds the module's exception classes and turns the binding code's Failure into them as it
 * leaves C++. bindErrors creates Error, then UsageError and BoardError on top of it, then
 * ScanError, and keeps the first three in file-level handles. It then installs a translator that
 * reads those handles, so bindErrors has to run before any Failure can escape; Module.cpp calls it
 * first. pathText, the other entry point, turns a path argument into a std::string.
 */
#include "python/Errors.h"

#include <Python.h>

#include "python/Bindings.h"

namespace fei4py {

namespace {

// New exception classes live as long as the interpreter: the module keeps a
// reference and so do these handles.
PyObject* gError = nullptr;
PyObject* gUsageError = nullptr;
PyObject* gBoardError = nullptr;

// The class is created under the qualified name "fei4readout.<name>" but stored on the module as
// the bare name. A null return leaves a Python error set, and error_already_set carries it out.
PyObject* newException(py::module_& m, const char* name, py::tuple bases, const char* doc) {
  const std::string qualified = std::string("fei4readout.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
  if (type == nullptr) throw py::error_already_set();
  m.attr(name) = py::handle(type);
  return type;
}

}  // namespace

void bindErrors(py::module_& m) {
  gError = newException(m, "Error", py::make_tuple(py::handle(PyExc_RuntimeError)),
                        "A readout operation failed; the message says what and where.");
  // Listing ValueError as a second base lets callers catch a UsageError as a plain ValueError.
  gUsageError =
      newException(m, "UsageError", py::make_tuple(py::handle(gError), py::handle(PyExc_ValueError)),
                   "A bad argument, file or value; nothing was sent to the board.");
  gBoardError =
      newException(m, "BoardError", py::make_tuple(py::handle(gError), py::handle(PyExc_ConnectionError)),
                   "The board could not be reached or a request to it failed.");
  newException(m, "ScanError", py::make_tuple(py::handle(gError)),
               "A scan failed; the attribute result holds what it measured before.");
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Failure& failure) {
      // kUsage maps to UsageError and kBoard to BoardError; every other kind falls through to the
      // base Error.
      PyObject* type = failure.kind() == fei4::Failure::kUsage   ? gUsageError
                       : failure.kind() == fei4::Failure::kBoard ? gBoardError
                                                                 : gError;
      PyErr_SetString(type, failure.what());
    }
  });
}

// os.fspath accepts str, bytes and os.PathLike, so bytes paths are rejected here by the str check
// rather than by fspath.
std::string pathText(const py::object& path) {
  const py::object text = py::module_::import("os").attr("fspath")(path);
  if (!py::isinstance<py::str>(text)) throw py::type_error("a file name must be str or os.PathLike of str");
  return text.cast<std::string>();
}

}  // namespace fei4py
