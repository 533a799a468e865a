// decode_records(): 24-bit data records into a NumPy structured array, one
// row per record, written by the C++ batch decoder straight into the array.
#include <pybind11/numpy.h>

#include <string>

#include "data/RecordBatch.h"
#include "python/Bindings.h"
#include "python/Errors.h"

namespace fei4py {

namespace {

// A contiguous view of an object's bytes, released when it ends.
class BufferView {
 public:
  BufferView() = default;
  // The buffer is released only when acquire succeeded, because a failed PyObject_GetBuffer leaves
  // nothing to release.
  ~BufferView() {
    if (mHeld) PyBuffer_Release(&mView);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  bool acquire(const py::object& data) {
    // Only a C-contiguous view is requested. On failure the pending Python error is cleared so
    // that the caller can raise its own type_error with a clearer message.
    mHeld = PyObject_GetBuffer(data.ptr(), &mView, PyBUF_C_CONTIGUOUS) == 0;
    if (!mHeld) PyErr_Clear();
    return mHeld;
  }
  // Valid only after acquire returned true; before that mView is zero-filled, so buf is null and
  // len is 0.
  const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(mView.buf); }
  std::size_t size() const { return static_cast<std::size_t>(mView.len); }

 private:
  Py_buffer mView{};
  bool mHeld = false;
};

// The bytes of a bytes-like object, or of a NumPy uint8 array of any shape
// (copied once when it is not contiguous).
void viewRecordBytes(py::object& data, BufferView& view) {
  // Arrays are checked first so that an array of another dtype gets a message naming that dtype,
  // instead of the generic one below.
  if (py::isinstance<py::array>(data)) {
    const py::array array = py::reinterpret_borrow<py::array>(data);
    if (!array.dtype().is(py::dtype::of<std::uint8_t>()))
      throw py::type_error("decode_records takes bytes or a uint8 array, not an array of " +
                           py::str(array.dtype()).cast<std::string>());
    // ensure copies only when the array is not already C-contiguous. Writing the result into data,
    // which is decodeRecords' own parameter, keeps the copy alive for as long as the view points
    // into it.
    data = py::array_t<std::uint8_t, py::array::c_style>::ensure(data);
  }
  if (!view.acquire(data))
    throw py::type_error("decode_records takes bytes, bytearray, memoryview or a uint8 array, not " +
                         py::str(py::type::handle_of(data).attr("__name__")).cast<std::string>());
  // A length of 10 leaves 10 % 3 = 1 and raises UsageError. A length of 0 passes and yields an
  // empty array.
  if (view.size() % fei4::kRecordBytes != 0)
    throwUsage(std::to_string(view.size()) + " bytes are not whole 24-bit records (3 bytes each)");
}

// The array the rows go to: a new one, or the first rows of the caller's.
py::array rowsFor(std::size_t count, const py::object& out) {
  if (out.is_none()) return py::array_t<fei4::DecodedRecord>(static_cast<py::ssize_t>(count));
  if (!py::isinstance<py::array>(out) ||
      !py::reinterpret_borrow<py::array>(out).dtype().is(py::dtype::of<fei4::DecodedRecord>()))
    throw py::type_error("out must be a NumPy array of dtype RECORD_DTYPE");
  const py::array rows = py::reinterpret_borrow<py::array>(out);
  // The decoder writes the rows through a raw pointer, so out must be one flat, contiguous,
  // writeable block.
  if (rows.ndim() != 1 || !(rows.flags() & py::array::c_style) || !rows.writeable())
    throwUsage("out must be a writeable, contiguous, one-dimensional array");
  // A longer out is allowed. For example, an out of 1000 rows with 9 bytes of data gives 3 records
  // and returns rows 0-2.
  if (static_cast<std::size_t>(rows.shape(0)) < count)
    throwUsage("out holds " + std::to_string(rows.shape(0)) + " rows, the data " + std::to_string(count) +
               " records");
  // A step-1 slice of a contiguous one-dimensional array is itself contiguous and shares its
  // memory, so the decoded rows land in the caller's array.
  return rows[py::slice(0, static_cast<py::ssize_t>(count), 1)];
}

py::array decodeRecords(py::object data, const py::object& out) {
  BufferView view;
  viewRecordBytes(data, view);
  const std::size_t size = view.size();
  // The division is exact here, because viewRecordBytes already rejected any remainder.
  py::array rows = rowsFor(size / fei4::kRecordBytes, out);
  auto* written = static_cast<fei4::DecodedRecord*>(rows.mutable_data());
  const std::uint8_t* bytes = view.bytes();
  // The raw pointers are taken while the GIL is still held. The view and rows stay referenced by
  // this frame while decoding runs without the GIL.
  withoutGil([&] { return fei4::decodeRows(bytes, size, written); });
  return rows;
}

}  // namespace

void bindDecode(py::module_& m) {
  PYBIND11_NUMPY_DTYPE(fei4::DecodedRecord, word, kind, column, row, tot_top, tot_bottom, trigger_id, flag,
                       bcid, address, value, reg_type, service_code, service_data, record_type, header);

  // The (name, value) pairs feed IntEnum's functional form, and module= makes the enum report
  // fei4readout as its home.
  py::list kinds;
  for (const auto& [name, kind] : {std::pair{"HIT", fei4::RecordKind::Hit},
                                   {"DATA_HEADER", fei4::RecordKind::DataHeader},
                                   {"ADDRESS", fei4::RecordKind::Address},
                                   {"VALUE", fei4::RecordKind::Value},
                                   {"SERVICE", fei4::RecordKind::Service},
                                   {"UNDEFINED", fei4::RecordKind::Undefined}})
    kinds.append(py::make_tuple(name, static_cast<int>(kind)));
  m.attr("RecordKind") =
      py::module_::import("enum").attr("IntEnum")("RecordKind", kinds, py::arg("module") = "fei4readout");
  m.attr("RECORD_DTYPE") = py::dtype::of<fei4::DecodedRecord>();

  // kw_only makes out keyword-only, so a second positional argument is rejected.
  m.def("decode_records", &decodeRecords, py::arg("data"), py::kw_only(), py::arg("out") = py::none(),
        R"(Decodes whole 24-bit FE-I4B data records (3 bytes each, most significant first).

data: bytes, bytearray, memoryview or a NumPy uint8 array; its length must be a multiple
of 3 (ValueError otherwise).

Returns a NumPy structured array (dtype RECORD_DTYPE), one row per record: word, kind
(RecordKind), column, row, tot_top, tot_bottom (hit); trigger_id, flag, bcid (data
header); address, reg_type (address record); value (value record); service_code,
service_data (service record); record_type and header (bits 18-16 and 23-19). Fields of
other kinds are 0.

out: an array of RECORD_DTYPE with at least as many rows, reused from call to call (a new
array costs its pages on first touch); the rows go to its start and that part is returned.)");
}

}  // namespace fei4py
