#include "session/Fields.h"

namespace fei4 {

bool parseNumber(const std::string& token, unsigned long& value) {
  if (token.empty() || token[0] == '-' || token[0] == '+') return false;
  const bool hex = token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
  try {
    std::size_t used = 0;
    value = std::stoul(token, &used, hex ? 16 : 10);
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

}  // namespace fei4
