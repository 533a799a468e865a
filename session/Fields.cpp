/*
 * Maps register names and numbers onto the chip layer's field table, reads and writes fields in a
 * register image, and checks user-given names and values. resolveName accepts a register number or
 * a field name. checkFits then bounds the value by the field's maximum, or by 16 bits for a whole
 * register.
 */
#include "session/Fields.h"

namespace fei4 {

bool parseNumber(const std::string& token, unsigned long& value) {
  // Signs are refused up front because std::stoul accepts "-1" and wraps it to a huge value.
  if (token.empty() || token[0] == '-' || token[0] == '+') return false;
  // The prefix counts only when at least one digit follows; "0x" alone is parsed as decimal and
  // fails.
  const bool hex = token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
  try {
    std::size_t used = 0;
    value = std::stoul(token, &used, hex ? 16 : 10);
    // The used check rejects trailing text: "12a" stops after two of three characters. The bound
    // keeps results within 32 bits where unsigned long is wider.
    return used == token.size() && value <= 0xFFFFFFFFul;
  } catch (const std::exception&) {
    return false;
  }
}

const std::vector<RegisterField>& sessionFields() { return registerFields(); }

const RegisterField* lookupField(const std::string& name) { return findRegisterField(name); }

unsigned readField(const RegisterField& field, const RegisterImage& registers) {
  return fieldValue(field, registers.data());
}

void putField(const RegisterField& field, RegisterImage& registers, unsigned value) {
  setFieldValue(field, registers.data(), value);
}

unsigned largestValue(const RegisterField& field) { return fieldMaximum(field); }

bool isSetting(const RegisterField& field) { return field.kind == FieldKind::kSetting; }

Result resolveName(const std::string& name, NamedValue& target) {
  target = NamedValue();
  target.name = name;
  unsigned long number = 0;
  // Numbers are tried first, so a token such as "7" always means register 7, never a field.
  if (parseNumber(name, number)) {
    if (number >= kGlobalRegisterCount)
      return Result::usage("register " + name + " does not exist: global registers are 0 to 35");
    target.address = static_cast<int>(number);
    return Result::success();
  }
  const RegisterField* field = lookupField(name);
  if (field == nullptr)
    return Result::usage("'" + name + "' is neither a register number (0-35) nor an FE-I4B field name");
  target.field = field;
  target.address = field->address;
  return Result::success();
}

Result checkFits(const NamedValue& target, const std::string& where) {
  // A whole register takes 16 bits, so a value up to 0xFFFF fits.
  const unsigned largest = target.field ? largestValue(*target.field) : 0xFFFFu;
  if (target.value <= largest) return Result::success();
  return Result::usage(where + "value " + std::to_string(target.value) + " does not fit " + target.name +
                       " (0 to " + std::to_string(largest) + ")");
}

}  // namespace fei4
