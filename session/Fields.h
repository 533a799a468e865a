#ifndef SESSION_FIELDS_H
#define SESSION_FIELDS_H

#include <string>
#include <vector>

#include "chip/Internal.h"
#include "chip/RegisterMap.h"
#include "chip/Result.h"

// The session's view of the FE-I4B global register fields: the chip layer's
// table, on the detector model's register image.
namespace fei4 {

constexpr int kGlobalRegisterCount = kRegisterCount;

const std::vector<RegisterField>& sessionFields();
// The field named name or one of its aliases (any case), or null.
const RegisterField* lookupField(const std::string& name);
unsigned readField(const RegisterField& field, const RegisterImage& registers);
// Changes only the field's bits.
void putField(const RegisterField& field, RegisterImage& registers, unsigned value);
unsigned largestValue(const RegisterField& field);
// A chip setting, as a listing shows it (not a spare, not a second view of
// bits another field holds).
bool isSetting(const RegisterField& field);

// A named field or a whole register (name is the text the caller gave).
// Hidden like the chip layer's field it points at.
struct FEI4_INTERNAL NamedValue {
  std::string name;
  const RegisterField* field = nullptr;  // null for a whole register
  int address = 0;
  unsigned value = 0;
};

// A register number (0-35) or field name into target; a usage failure when
// neither.
Result resolveName(const std::string& name, NamedValue& target);
// A usage failure when the value does not fit the field or register; where
// goes in front of the message ("file:line: ").
Result checkFits(const NamedValue& target, const std::string& where = "");

// A whole token as an unsigned 32-bit number: decimal, or hexadecimal after
// "0x"; no sign, nothing after the digits.
bool parseNumber(const std::string& token, unsigned long& value);

}  // namespace fei4

#endif
