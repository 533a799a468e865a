#include "session/Fields.h"

#include <algorithm>
#include <cctype>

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

#ifdef FEI4_SESSION_HAS_REGISTER_MAP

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

#else

namespace {

RegisterField field(const char* name, int address, int lowBit, int width, bool reversed,
                    std::vector<std::string> aliases = {}) {
  RegisterField f;
  f.name = name;
  f.address = address;
  f.lowBit = lowBit;
  f.width = width;
  f.reversed = reversed;
  f.aliases = std::move(aliases);
  return f;
}

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

unsigned reverseBits(unsigned value, int width) {
  unsigned out = 0;
  for (int i = 0; i < width; ++i) out |= ((value >> i) & 1u) << (width - 1 - i);
  return out;
}

}  // namespace

const std::vector<RegisterField>& sessionFields() {
  static const std::vector<RegisterField> fields = {
      field("SmallHitErase", 1, 8, 1, false, {"SME"}),
      field("EventLimit", 1, 0, 8, true),
      field("Trig_Count", 2, 12, 4, false, {"TrigCnt"}),
      field("Conf_AddrEnable", 2, 11, 1, false),
      field("ErrorMask_0", 3, 0, 16, false),
      field("ErrorMask_1", 4, 0, 16, false),
      field("PrmpVbp_R", 5, 8, 8, true),
      field("BufVgOpAmp", 5, 0, 8, true, {"GADCVref"}),
      field("PrmpVbp", 6, 0, 8, true),
      field("TdacVbp", 7, 8, 8, true),
      field("DisVbn", 7, 0, 8, true),
      field("Amp2Vbn", 8, 8, 8, true),
      field("Amp2VbpFol", 8, 0, 8, true),
      field("Amp2Vbp", 9, 0, 8, true),
      field("FdacVbn", 10, 8, 8, true),
      field("Amp2Vbpff", 10, 0, 8, true),
      field("PrmpVbnFol", 11, 8, 8, true),
      field("PrmpVbp_L", 11, 0, 8, true),
      field("PrmpVbpf", 12, 8, 8, true),
      field("PrmpVbnLcc", 12, 0, 8, true),
      field("Vthin_AltCoarse", 20, 8, 8, true),
      field("Vthin_AltFine", 20, 0, 8, true),
      field("PlsrDAC", 21, 0, 10, true),
      field("Colpr_Mode", 22, 8, 2, true),
      field("Colpr_Addr", 22, 2, 6, true),
      field("Trig_Lat", 25, 8, 8, false, {"TrigLat"}),
      field("EN_PLL", 27, 15, 1, false, {"PLL_Enable"}),
      field("No8b10b", 29, 13, 1, false),
      field("EmptyRecordCnfg", 29, 4, 8, false),
      field("Chip_SN", 35, 0, 16, false, {"EFUSE"}),
  };
  return fields;
}

const RegisterField* lookupField(const std::string& name) {
  for (const RegisterField& f : sessionFields()) {
    if (sameName(f.name, name)) return &f;
    for (const std::string& alias : f.aliases)
      if (sameName(alias, name)) return &f;
  }
  return nullptr;
}

unsigned largestValue(const RegisterField& field) {
  return field.width >= 32 ? ~0u : (1u << field.width) - 1u;
}

bool isSetting(const RegisterField&) { return true; }

unsigned readField(const RegisterField& field, const RegisterImage& registers) {
  const unsigned raw = (registers[field.address] >> field.lowBit) & largestValue(field);
  return field.reversed ? reverseBits(raw, field.width) : raw;
}

void putField(const RegisterField& field, RegisterImage& registers, unsigned value) {
  const unsigned mask = largestValue(field);
  const unsigned raw = (field.reversed ? reverseBits(value & mask, field.width) : value & mask);
  unsigned& reg = registers[field.address];
  reg = (reg & ~(mask << field.lowBit)) | (raw << field.lowBit);
}

#endif

}  // namespace fei4
