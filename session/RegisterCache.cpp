/*
 * Mirrors each chip's global registers in the System model, with one flag per channel and
 * register. The flag says whether the value came from the chip or from a write the board accepted.
 * Every read and write goes to the board first and changes the model only on success. Field writes
 * and masked writes first read any register whose other bits are unknown, then send the whole
 * 16-bit value rebuilt from the model image.
 */
#include "session/RegisterCache.h"

#include <algorithm>

#include "daq/FEI4B.h"

namespace fei4 {

namespace {

constexpr unsigned kRegisterBits = 0xFFFF;
// Chip_SN: the e-fuses; a write cannot change it, so it is never compared.
constexpr int kSerialNumberRegister = 35;

std::size_t at(int index) { return static_cast<std::size_t>(index); }

}  // namespace

// Every flag of the first `chips` channels starts false, so each register is read before a field
// in it is changed.
void RegisterCache::forget(std::size_t chips) { mKnown.assign(chips, {}); }

FEI4B& RegisterCache::model(const ChipRef& chip) {
  return *mSystem.mModules.at(chip.module)->mChips.at(chip.position);
}

// Built from the model and masked to 16 bits; it matches the chip only where known() says so.
RegisterImage RegisterCache::image(const ChipRef& chip) const {
  RegisterImage registers{};
  for (int reg = 0; reg < kGlobalRegisterCount; ++reg)
    registers[at(reg)] = mSystem.getRegister(chip.module, chip.position, reg) & kRegisterBits;
  return registers;
}

// Known flags are indexed by the chip's board channel, not by module and position.
bool RegisterCache::known(const ChipRef& chip, int address) const { return mKnown[at(chip.channel)][at(address)]; }

Result RegisterCache::read(Board& board, const ChipRef& chip, int address, unsigned& value) {
  if (Result r = board.readRegister(chip, address, value); !r) return r;
  mSystem.setRegister(chip.module, chip.position, address, value);
  mKnown[at(chip.channel)][at(address)] = true;
  return Result::success();
}

Result RegisterCache::write(Board& board, const ChipRef& chip, int address, unsigned value) {
  if (Result r = board.writeRegister(chip, address, value); !r) return r;
  mSystem.setRegister(chip.module, chip.position, address, value);
  mKnown[at(chip.channel)][at(address)] = true;
  // The register is marked known before it is verified; a failed read-back clears the flag, so the
  // next field write reads the register again.
  if (Result checked = verifyWrite(board, chip, address, value); !checked) {
    // What the chip holds is no longer known.
    mKnown[at(chip.channel)][at(address)] = false;
    return checked;
  }
  return Result::success();
}

Result RegisterCache::verifyWrite(Board& board, const ChipRef& chip, int address, unsigned value) {
  if (!mVerify) return Result::success();
  // Without the pixel-and-trigger data path no read-back is possible here. The write then counts
  // as a success and is only added to the unverified list; the serial number register is left off
  // that list.
  if (!board.dataPath(DataUse::kPixelsAndTriggers, "").ok) {
    if (address != kSerialNumberRegister)
      mUnverified.push_back("register " + std::to_string(address) + " of chip " + chipName(chip));
    return Result::success();
  }
  return verifyRegister(board, chip, address, value);
}

Result verifyRegister(Board& board, const ChipRef& chip, int address, unsigned value) {
  if (address == kSerialNumberRegister) return Result::success();
  const std::string what = "register " + std::to_string(address) + " of chip " + chipName(chip);
  unsigned held = 0;
  if (Result r = board.readRegister(chip, address, held); !r)
    return Result::board(what + " was not written (no read-back: " + r.message + ")");
  // Only the low 16 bits of both values are compared.
  if ((held & kRegisterBits) != (value & kRegisterBits))
    return Result::board(what + " was not written: " + std::to_string(value & kRegisterBits) + " sent, the chip holds " +
                         std::to_string(held & kRegisterBits));
  return Result::success();
}

std::string RegisterCache::takeUnverified() {
  std::string list;
  for (std::size_t i = 0; i < mUnverified.size(); ++i) list += (i == 0 ? "" : ", ") + mUnverified[i];
  mUnverified.clear();
  return list;
}

Result RegisterCache::knowAll(Board& board, const ChipRef& chip) {
  for (int address = 0; address < kGlobalRegisterCount; ++address) {
    if (known(chip, address)) continue;
    unsigned value = 0;
    // Stops at the first failed read; registers read before it stay known.
    if (Result r = read(board, chip, address, value); !r) return r;
  }
  return Result::success();
}

Result RegisterCache::writeField(Board& board, const ChipRef& chip, const RegisterField& field, unsigned value) {
  if (!known(chip, field.address)) {
    unsigned current = 0;
    if (Result r = read(board, chip, field.address, current); !r) return r;
  }
  RegisterImage registers = image(chip);
  putField(field, registers, value);
  // The whole register goes out, carrying the chip's other bits from the image; board failures get
  // the field name in front.
  Result written = write(board, chip, field.address, registers[at(field.address)]);
  if (!written && written.failure == Failure::kBoard) written.message = std::string(field.name) + ": " + written.message;
  return written;
}

Result RegisterCache::writeMasked(Board& board, const ChipRef& chip, const RegisterImage& bits,
                                  const RegisterImage& mask) {
  for (int address = 0; address < kGlobalRegisterCount; ++address) {
    const unsigned m = mask[at(address)];
    // A read is needed only when the mask covers some but not all 16 bits and the value is
    // unknown. A full mask replaces every bit, and a zero mask leaves the register alone.
    if (m == 0 || (m & kRegisterBits) == kRegisterBits || known(chip, address)) continue;
    unsigned current = 0;
    if (Result r = read(board, chip, address, current); !r) return r;
  }
  const RegisterImage registers = image(chip);
  for (int address = 0; address < kGlobalRegisterCount; ++address) {
    const std::size_t i = at(address);
    if (mask[i] == 0) continue;
    // Example: register 0xFF00, mask 0x00FF and bits 0x12AB give 0xFFAB. Writing stops at the
    // first failure.
    if (Result r = write(board, chip, address, (registers[i] & ~mask[i]) | (bits[i] & mask[i])); !r) return r;
  }
  return Result::success();
}

void RegisterCache::cleared(const ChipRef& chip) {
  for (int reg = 0; reg < kGlobalRegisterCount; ++reg) mSystem.setRegister(chip.module, chip.position, reg, 0);
  auto& known = mKnown[at(chip.channel)];
  // Only the model and the flags change here; nothing is sent to the board.
  std::fill(known.begin(), known.end(), true);
}

}  // namespace fei4
