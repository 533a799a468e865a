/*
 * Reads and writes named global DAC fields in a vector of 16-bit register words by copying it into
 * a fixed RegisterImage, applying the register map's field accessors there, and copying the
 * touched words back. The threshold is handled as one GDAC value, coarse x 256 + fine. The write
 * helpers first update the caller's vector, then send the whole register word holding the field to
 * the target, so the vector and the chip stay in step.
 */
#include "scan/GlobalDacs.h"

#include <array>
#include <stdexcept>
#include <string>

#include "chip/RegisterMap.h"

namespace fei4 {

namespace {

const RegisterField& fieldNamed(const char* name) {
  // The names are this file's constants; a missing one is a programming error.
  const RegisterField* field = findRegisterField(name);
  if (field == nullptr) throw std::logic_error(std::string("no register field ") + name);
  return *field;
}

RegisterImage imageOf(const std::vector<std::uint16_t>& registers) {
  RegisterImage image{};
  // Copies as many words as both hold; missing words stay 0 and extra words are ignored.
  for (std::size_t a = 0; a < image.size() && a < registers.size(); ++a) image[a] = registers[a];
  return image;
}

Result writeField(ScanTarget& target, std::vector<std::uint16_t>& registers, const char* field, unsigned value) {
  const int address = setGlobalField(registers, field, value);
  return target.writeGlobalRegister(address, registers[static_cast<std::size_t>(address)]);
}

}  // namespace

unsigned globalField(const std::vector<std::uint16_t>& registers, const char* field) {
  if (registers.size() < static_cast<std::size_t>(kRegisterCount)) return 0;
  const RegisterImage image = imageOf(registers);
  return fieldValue(fieldNamed(field), image.data());
}

int setGlobalField(std::vector<std::uint16_t>& registers, const char* field, unsigned value) {
  // A short or empty image is first grown to full size with zeros, so the other fields in it then
  // read 0.
  if (registers.size() < static_cast<std::size_t>(kRegisterCount)) registers.resize(kRegisterCount, 0);
  const RegisterField& f = fieldNamed(field);
  RegisterImage image = imageOf(registers);
  setFieldValue(f, image.data(), value);
  // Only the words that the field's parts occupy are copied back; the other words of registers are
  // left as they were.
  for (const FieldPart& part : f.parts)
    registers[static_cast<std::size_t>(part.address)] = static_cast<std::uint16_t>(image[part.address]);
  return f.address;
}

unsigned startupField(const char* field) { return fieldNamed(field).startup; }

int gdacOf(const std::vector<std::uint16_t>& registers) {
  // Coarse 2 and fine 10 give 522.
  return static_cast<int>(globalField(registers, kThresholdCoarseField) * 256 +
                          globalField(registers, kThresholdFineField));
}

int startupGdac() {
  return static_cast<int>(startupField(kThresholdCoarseField) * 256 + startupField(kThresholdFineField));
}

Result writeGdac(ScanTarget& target, std::vector<std::uint16_t>& registers, int gdac) {
  // Both halves live in register 20: one write carries them.
  setGlobalField(registers, kThresholdCoarseField, static_cast<unsigned>(gdac) / 256);
  return writeField(target, registers, kThresholdFineField, static_cast<unsigned>(gdac) % 256);
}

Result writeFeedback(ScanTarget& target, std::vector<std::uint16_t>& registers, int value) {
  return writeField(target, registers, kFeedbackField, static_cast<unsigned>(value));
}

}  // namespace fei4
