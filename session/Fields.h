#ifndef SESSION_FIELDS_H
#define SESSION_FIELDS_H

#include <array>
#include <string>
#include <vector>

#if __has_include("chip/RegisterMap.h")
#include "chip/RegisterMap.h"
#define FEI4_SESSION_HAS_REGISTER_MAP 1
#else
#include <cstdint>
namespace fei4 {
// One named bit field of an FE-I4B global register (until the chip layer's
// register map is available here).
struct RegisterField {
  std::string name;
  int address = 0;
  int lowBit = 0;
  int width = 16;
  bool reversed = false;
  unsigned startup = 0;
  std::vector<std::string> aliases;
  std::string note;
};
}  // namespace fei4
#endif

namespace fei4 {

constexpr int kGlobalRegisterCount = 36;
using RegisterImage = std::array<unsigned, kGlobalRegisterCount>;

// The session's view of the FE-I4B field table, in register order.
const std::vector<RegisterField>& sessionFields();
// The field named name or one of its aliases (case-insensitive), or null.
const RegisterField* lookupField(const std::string& name);
unsigned readField(const RegisterField& field, const RegisterImage& registers);
// Changes only the field's bits of its register.
void putField(const RegisterField& field, RegisterImage& registers, unsigned value);
unsigned largestValue(const RegisterField& field);
// A chip setting, as a listing shows it (not a spare, not a second view of
// bits another field holds).
bool isSetting(const RegisterField& field);

// A whole token as an unsigned 32-bit number: decimal, or hexadecimal after
// "0x"; no sign, nothing after the digits.
bool parseNumber(const std::string& token, unsigned long& value);

}  // namespace fei4

#endif
