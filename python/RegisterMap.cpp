// The FE-I4B global register map: every named field of registers 1-35 with
// its bits and start-up value, read-only, from the chip layer's one table.
#include "chip/RegisterMap.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <sstream>
#include <string>
#include <vector>

#include "python/Bindings.h"
#include "python/Errors.h"

namespace fei4py {

namespace {

// A field of the table (which lives as long as the program).
struct Field {
  // This pointer does not own its target, so a Field handed to Python copies only the pointer and
  // never the table entry.
  const fei4::RegisterField* field;
};

// kView, and any value outside the three cases, falls through to "view". fields() compares the
// caller's kind against these exact strings.
const char* kindName(fei4::FieldKind kind) {
  switch (kind) {
    case fei4::FieldKind::kSetting:
      return "setting";
    case fei4::FieldKind::kSpare:
      return "spare";
    case fei4::FieldKind::kView:
      break;
  }
  return "view";
}

// The text is split on whitespace, so "A  B" gives ["A", "B"] and an empty alias string gives an
// empty list.
std::vector<std::string> words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// A register image from a sequence of 36 numbers (list, tuple, array).
fei4::RegisterImage imageOf(const py::sequence& registers) {
  // The length is checked before indexing, so a short sequence raises UsageError rather than an
  // IndexError from registers[i].
  if (py::len(registers) != static_cast<std::size_t>(fei4::kRegisterCount))
    throwUsage("a register image has " + std::to_string(fei4::kRegisterCount) + " registers (0-35), not " +
               std::to_string(py::len(registers)));
  // Value-initialised, so every entry starts at 0 before being overwritten.
  fei4::RegisterImage image{};
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = registers[i].cast<unsigned>();
  return image;
}

const fei4::RegisterField& findField(const std::string& name) {
  const fei4::RegisterField* field = fei4::findRegisterField(name);
  // An unknown name raises KeyError rather than UsageError, so field() fails like a mapping
  // lookup.
  if (field == nullptr) throw py::key_error("no FE-I4B register field named '" + name + "'");
  return *field;
}

}  // namespace

// One uint16 per register, indexed by register number. Each value passes through static_cast, so
// only its low 16 bits are kept.
py::array registerArray(const fei4::RegisterImage& image) {
  py::array_t<std::uint16_t> out(static_cast<py::ssize_t>(image.size()));
  for (std::size_t i = 0; i < image.size(); ++i) out.mutable_at(i) = static_cast<std::uint16_t>(image[i]);
  return out;
}

void bindRegisterMap(py::module_& m) {
  py::class_<Field>(m, "Field", "A named field of the FE-I4B global registers (from fields() or field()).")
      .def_property_readonly("name", [](const Field& f) { return std::string(f.field->name); })
      .def_property_readonly(
          "register", [](const Field& f) { return f.field->address; },
          "register of the field's lowest value bits")
      .def_property_readonly("low_bit", [](const Field& f) { return f.field->lowBit; })
      .def_property_readonly(
          "width", [](const Field& f) { return f.field->width; }, "bits of the value")
      .def_property_readonly(
          "bits",
          [](const Field& f) {
            py::list parts;
            for (const fei4::FieldPart& part : f.field->parts)
              parts.append(py::make_tuple(part.address, part.lowBit + part.width - 1, part.lowBit));
            return parts;
          },
          "(register, high bit, low bit) of each run of bits, least significant value bits first")
      .def_property_readonly(
          "reversed", [](const Field& f) { return f.field->reversed; },
          "value bit 0 sits at the highest register bit")
      .def_property_readonly(
          "startup", [](const Field& f) { return f.field->startup; }, "value in the start-up register image")
      .def_property_readonly("maximum", [](const Field& f) { return fei4::fieldMaximum(*f.field); })
      .def_property_readonly("aliases", [](const Field& f) { return words(f.field->aliases); })
      .def_property_readonly("note", [](const Field& f) { return std::string(f.field->note); })
      .def_property_readonly(
          "kind", [](const Field& f) { return kindName(f.field->kind); },
          "'setting', 'spare' (unused bits) or 'view' (another reading of bits settings hold)")
      .def_property_readonly(
          "is_mask", [](const Field& f) { return f.field->mask; },
          "every bit stands on its own (shown in hex)")
      .def(
          "value_in",
          [](const Field& f, const py::sequence& registers) {
            // imageOf has already checked the length of 36 before fieldValue reads the image.
            const fei4::RegisterImage image = imageOf(registers);
            return fei4::fieldValue(*f.field, image.data());
          },
          py::arg("registers"), "The field's value in a register image of 36 registers.")
      .def("__repr__", [](const Field& f) {
        // A field with one part prints as, for example, "<Field NAME: register 5 [5:6:4], start-up
        // 0>".
        std::string text =
            "<Field " + std::string(f.field->name) + ": register " + std::to_string(f.field->address);
        for (const fei4::FieldPart& part : f.field->parts)
          text += " [" + std::to_string(part.address) + ":" + std::to_string(part.lowBit + part.width - 1) +
                  ":" + std::to_string(part.lowBit) + "]";
        return text + ", start-up " + std::to_string(f.field->startup) + ">";
      });

  m.def(
      "fields",
      [](const std::string& kind) {
        std::vector<Field> out;
        for (const fei4::RegisterField& field : fei4::registerFields()) {
          // "all" matches every kind; any other text must equal one of kindName's strings.
          if (kind == "all" || kind == kindName(field.kind)) out.push_back({&field});
        }
        // An empty result is treated as an unknown kind, and the message lists the accepted words.
        if (out.empty()) throwUsage("field kind '" + kind + "' is none of setting, spare, view, all");
        return out;
      },
      py::arg("kind") = "setting",
      "The global register fields in register order: 'setting' (default), 'spare', 'view' or 'all'.");
  m.def(
      "field", [](const std::string& name) { return Field{&findField(name)}; }, py::arg("name"),
      "The field with this name or alias, any case; KeyError when there is none.");
  m.def(
      "startup_registers", [] { return registerArray(fei4::startupRegisters()); },
      "The start-up image of global registers 0-35 as a uint16 array (index = register).");
}

}  // namespace fei4py
