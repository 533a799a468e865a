"""decode_records against the C++ batch decoder, by hand-checked fields, and its refusals."""
import os
import subprocess

import numpy as np
import pytest

import fei4readout
from fei4readout import RecordKind


def reference_rows(tmp_path, data):
    """The C++ batch decoder's rows for the same bytes (tests/decode_rows.cpp)."""
    records, rows = tmp_path / "records.bin", tmp_path / "rows.bin"
    records.write_bytes(bytes(data))
    subprocess.run([os.environ["FEI4_DECODE_REFERENCE"], str(records), str(rows)], check=True, timeout=60)
    return np.frombuffer(rows.read_bytes(), dtype=fei4readout.RECORD_DTYPE)


def record_mix(count, seed=7):
    """Records of every kind: random words, and every non-hit header byte 0xE8-0xEF."""
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, size=(count, 3), dtype=np.uint8)
    data[::2, 0] = rng.integers(0xE8, 0xF0, size=data[::2, 0].shape, dtype=np.uint8)
    return data.reshape(-1)


def test_rows_equal_the_cpp_decoder_byte_for_byte(tmp_path):
    data = record_mix(50_000)
    rows = fei4readout.decode_records(data)
    expected = reference_rows(tmp_path, data)
    assert rows.dtype == fei4readout.RECORD_DTYPE and rows.dtype.itemsize == 24
    assert rows.tobytes() == expected.tobytes()
    assert set(np.unique(rows["kind"])) == set(int(k) for k in RecordKind)


@pytest.mark.parametrize("make", [
    bytes, bytearray, memoryview,
    lambda a: a,                        # NumPy uint8, contiguous
    lambda a: a.reshape(-1, 3),         # any shape
    lambda a: np.repeat(a, 2)[::2],     # not contiguous: copied once
])
def test_every_bytes_like_input_gives_the_same_rows(make):
    data = record_mix(999)
    expected = fei4readout.decode_records(data.tobytes())
    assert fei4readout.decode_records(make(data)).tobytes() == expected.tobytes()


# (record bytes, kind, fields that must have these values), from the chip's record layout.
RECORDS = [
    (b"\x0b\x45\x3a", RecordKind.HIT, dict(column=5, row=0x145, tot_top=3, tot_bottom=10)),
    (b"\xe9\x97\xff", RecordKind.DATA_HEADER, dict(flag=1, trigger_id=5, bcid=0x3FF)),
    (b"\xea\x80\x05", RecordKind.ADDRESS, dict(reg_type=1, address=5)),
    (b"\xec\x12\x34", RecordKind.VALUE, dict(value=0x1234)),
    (b"\xef\x0c\x07", RecordKind.SERVICE, dict(service_code=3, service_data=7)),
    (b"\xe8\x00\x00", RecordKind.UNDEFINED, dict(record_type=0, header=29)),
]


@pytest.mark.parametrize("data,kind,fields", RECORDS)
def test_fields_of_each_record_kind(data, kind, fields):
    (row,) = fei4readout.decode_records(data)
    assert row["kind"] == kind
    assert row["word"] == int.from_bytes(data, "big")
    for name, value in fields.items():
        assert row[name] == value, name


def test_empty_input_gives_no_rows():
    assert len(fei4readout.decode_records(b"")) == 0


@pytest.mark.parametrize("data,error,text", [
    (b"\x01\x02\x03\x04", ValueError, "4 bytes are not whole 24-bit records"),
    (np.zeros(5, np.uint8), ValueError, "5 bytes"),
    (np.zeros(6, np.uint16), TypeError, "uint16"),
    ("abc", TypeError, "str"),
    ([1, 2, 3], TypeError, "list"),
])
def test_bad_input_raises(data, error, text):
    with pytest.raises(error, match=text):
        fei4readout.decode_records(data)


def test_rows_into_a_reused_array():
    data = record_mix(100)
    out = np.zeros(150, fei4readout.RECORD_DTYPE)
    rows = fei4readout.decode_records(data, out=out)
    assert len(rows) == 100 and np.shares_memory(rows, out)
    assert rows.tobytes() == fei4readout.decode_records(data).tobytes()
    assert not out[100:].tobytes().strip(b"\0")  # rows beyond the data untouched


@pytest.mark.parametrize("out,error,text", [
    (np.zeros(99, fei4readout.RECORD_DTYPE), ValueError, "out holds 99 rows, the data 100"),
    (np.zeros(400, fei4readout.RECORD_DTYPE)[::2], ValueError, "contiguous"),
    (np.zeros(100, np.uint64), TypeError, "RECORD_DTYPE"),
    (bytearray(2400), TypeError, "RECORD_DTYPE"),
])
def test_bad_out_arrays_raise(out, error, text):
    with pytest.raises(error, match=text):
        fei4readout.decode_records(record_mix(100), out=out)
