#ifndef CHIP_REGISTERMAP_H
#define CHIP_REGISTERMAP_H

#include <array>
#include <string_view>
#include <vector>

#include "chip/Internal.h"

// The FE-I4B global register map: every named field of registers 1 to 35 in
// one table, and reading and writing a field in a register image.
//
// A register image is what the detector model's FEI4B::mRegisters holds: one
// unsigned int per register 0..35, of which the chip uses bits 15:0. Field
// operations touch only their own bits, so anything a caller keeps above bit
// 15 stays where it is.
namespace fei4 {

constexpr int kRegisterCount = 36;
constexpr int kRegisterWidth = 16;
constexpr int kFirstFieldRegister = 1;
constexpr int kLastFieldRegister = 35;

using RegisterImage = std::array<unsigned int, kRegisterCount>;

// A run of a field's value bits inside one register.
struct FEI4_INTERNAL FieldPart {
  int address;  // register number
  int lowBit;   // lowest register bit of the run
  int width;    // bits in the run
};

enum class FieldKind {
  // A named field of the chip. Settings and spares together cover every bit
  // 15:0 of registers 1 to 35 exactly once.
  kSetting,
  // Bits the FE-I4B does not use. They still have a name
  // (Reg<register>Spare<high>_<low>) because the start-up image writes
  // non-zero values into some of them, and a saved configuration must give
  // back the very words that were loaded.
  kSpare,
  // Another reading of bits that settings hold: a value split over several
  // settings (ErrorMask) or a part of one setting under a name of its own
  // (CalPulseWidth). Views overlap settings by design; the note names which.
  kView,
};

// One field. A field is one or more parts; the value's least significant
// bits sit in parts[0], the next bits in parts[1], and so on. Only CMDcnt
// (register 26 bits 15:3 and register 27 bit 0) and the ErrorMask view span
// two registers; every other field has a single part.
struct FEI4_INTERNAL RegisterField {
  std::string_view name;
  int address;               // register of parts[0], where listings and files place the field
  int lowBit;                // lowest register bit of parts[0]
  int width;                 // bits of the whole value, all parts together (at most 32)
  bool reversed;             // value bit 0 at the highest bit of the last part, the value's MSB at
                             // the lowest bit of parts[0]; otherwise stored as is
  unsigned startup;          // value in this system's start-up register image (0 for 13, 21, 22)
  std::string_view aliases;  // other names of the field, separated by blanks
  std::string_view note;     // what the field does, and how sure its position is
  FieldKind kind;
  bool mask;  // every bit stands on its own (a mask or a set of strobes): files show it in hex
  std::vector<FieldPart> parts;
};

// Every field, in register order and within a register from the highest bit
// down (by parts[0]); at equal positions settings and spares come before
// views.
const std::vector<RegisterField>& registerFields();

// The field with this name or alias, compared without regard to case;
// nullptr when there is none.
const RegisterField* findRegisterField(std::string_view name);

// registers points at a full image of kRegisterCount entries.
unsigned fieldValue(const RegisterField& f, const unsigned* registers);
// Only the field's bits change. Value bits above the field's width are
// dropped: check with fieldFits first where that matters.
void setFieldValue(const RegisterField& f, unsigned* registers, unsigned value);
// The unsigned long long parameter lets a reader check a parsed number
// before narrowing it.
bool fieldFits(const RegisterField& f, unsigned long long value);
unsigned fieldMaximum(const RegisterField& f);

// The start-up register image made from the start-up values of the
// settings and spares; registers 0, 13, 21 and 22 are 0.
RegisterImage startupRegisters();

}  // namespace fei4

#endif
