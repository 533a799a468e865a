"""The register map as Python sees it: lookup, bits, start-up values."""
import numpy as np
import pytest

import fei4readout


def test_settings_carry_their_startup_values_in_the_startup_image():
    image = fei4readout.startup_registers()
    assert image.dtype == np.uint16 and image.shape == (36,)
    settings = fei4readout.fields()
    assert len(settings) > 40
    for field in settings:
        assert field.kind == "setting"
        assert field.value_in(image) == field.startup, field.name
        assert 0 <= field.startup <= field.maximum == (1 << field.width) - 1


def test_settings_and_spares_cover_registers_1_to_35_once():
    covered = {}
    for field in fei4readout.fields("setting") + fei4readout.fields("spare"):
        for register, high, low in field.bits:
            for bit in range(low, high + 1):
                assert (register, bit) not in covered, (field.name, covered.get((register, bit)))
                covered[(register, bit)] = field.name
    assert len(covered) == 35 * 16


@pytest.mark.parametrize("name,register,bits,width", [
    ("Vthin_AltFine", 20, [(20, 7, 0)], 8),
    ("vthin_altfine", 20, [(20, 7, 0)], 8),  # any case
    ("PlsrDAC", 21, [(21, 9, 0)], 10),
    ("CMDcnt", 26, [(26, 15, 3), (27, 0, 0)], 14),  # over two registers
])
def test_field_lookup(name, register, bits, width):
    field = fei4readout.field(name)
    assert (field.register, field.bits, field.width) == (register, bits, width)


def test_reversed_field_reads_its_bits_in_reverse():
    # PlsrDAC = 1 is stored as register 21 = 0x0200 (value bit 0 at the field's top bit).
    image = np.zeros(36, np.uint16)
    image[21] = 0x0200
    field = fei4readout.field("PlsrDAC")
    assert field.reversed and field.value_in(image) == 1


def test_unknown_names_and_bad_arguments():
    with pytest.raises(KeyError, match="NoSuchField"):
        fei4readout.field("NoSuchField")
    with pytest.raises(ValueError, match="36 registers"):
        fei4readout.field("PlsrDAC").value_in([0] * 35)
    with pytest.raises(ValueError, match="kind 'knob'"):
        fei4readout.fields("knob")
