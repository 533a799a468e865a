/*
 * Serialises a board's emulated state as JSON and replaces a file with it in one step.
 * boardStateJson writes the bunch crossing, the firmware fields and the channel IDs, then uses
 * chipJson for each chip. chipJson adds the chip's registers and pixel planes, one entry per
 * column with row 1 first: bit planes as strings of '0' and '1', TDAC and FDAC as number arrays.
 * replaceFileAtomically writes a temporary file, syncs and closes it, then renames it over the
 * target. Readers therefore see either the old file or the complete new one.
 */
#include "emulator/StateFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comm/FileDescriptor.h"

namespace {

// One string per column (row 1 first) of a one-bit plane; a whole column
// as '0' and '1' keeps the file readable and its parse trivial.
void bitColumns(std::string& out, const PixelMatrix& pixels, int latch) {
  out += "[";
  for (int column = 1; column <= PixelMatrix::kColumns; ++column) {
    // Every column but the first is preceded by a comma.
    out += column == 1 ? "\n        \"" : ",\n        \"";
    for (int row = 1; row <= PixelMatrix::kRows; ++row) {
      const PixelAddress pixel{column, row};
      // A negative latch selects the shift register instead of a latch plane.
      const bool bit = latch < 0 ? pixels.shiftRegister(pixel) : pixels.latch(latch, pixel);
      out += bit ? '1' : '0';
    }
    out += '"';
  }
  out += "]";
}

// One array of numbers per column (row 1 first) of a DAC made of latches.
template <typename ValueOf>
void numberColumns(std::string& out, ValueOf valueOf) {
  out += "[";
  for (int column = 1; column <= PixelMatrix::kColumns; ++column) {
    out += column == 1 ? "\n        [" : ",\n        [";
    for (int row = 1; row <= PixelMatrix::kRows; ++row) {
      // Every row but the first is preceded by a comma.
      if (row > 1) out += ',';
      out += std::to_string(valueOf(PixelAddress{column, row}));
    }
    out += ']';
  }
  out += "]";
}

void chipJson(std::string& out, const EmulatedChip& chip) {
  // Any mode other than kRun is written as "configuration".
  out += "    {\"module\": " + std::to_string(chip.module) + ", \"chip_id\": " + std::to_string(chip.chipId) +
         ", \"channel\": " + std::to_string(chip.channel) + ",\n     \"mode\": \"" +
         (chip.mode == EmulatedChip::Mode::kRun ? "run" : "configuration") +
         "\", \"configured\": " + (chip.configured ? "true" : "false") + ",\n     \"registers\": [";
  // Registers go out as one flat array, indexed by register number.
  for (int reg = 0; reg < EmulatedChip::kRegisterCount; ++reg) {
    if (reg > 0) out += ", ";
    out += std::to_string(chip.registers[static_cast<std::size_t>(reg)]);
  }
  out += "],\n     \"pixels\": {\n      \"columns\": 80, \"rows\": 336,\n      \"enable\": ";
  const PixelMatrix& pixels = chip.pixels;
  bitColumns(out, pixels, PixelMatrix::kEnable);
  out += ",\n      \"tdac\": ";
  numberColumns(out, [&](PixelAddress p) { return pixels.tdac(p); });
  out += ",\n      \"large_cap\": ";
  bitColumns(out, pixels, PixelMatrix::kLargeCap);
  out += ",\n      \"small_cap\": ";
  bitColumns(out, pixels, PixelMatrix::kSmallCap);
  out += ",\n      \"hitbus\": ";
  bitColumns(out, pixels, PixelMatrix::kHitBus);
  out += ",\n      \"fdac\": ";
  numberColumns(out, [&](PixelAddress p) { return pixels.fdac(p); });
  out += ",\n      \"shift_register\": ";
  // -1 makes bitColumns read the shift register.
  bitColumns(out, pixels, -1);
  out += "}}";
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string boardStateJson(const EmulatedBoard& board, const std::string& reason, unsigned long sequence) {
  std::string out;
  // Per chip, the five bit planes alone take 5 × 80 × 336 = 134400 characters; the two DAC arrays
  // add more. Reserving about 260000 per chip keeps appends from reallocating often.
  out.reserve(board.mChips.size() * 260000 + 512);
  out += "{\"format\": \"fei4-board-state\", \"version\": 1, \"dump\": " + std::to_string(sequence) +
         ", \"reason\": \"" + reason + "\",\n \"bunch_crossing\": " + std::to_string(board.mBunchCrossing) +
         ",\n \"firmware\": {\"chip_mask\": " + std::to_string(board.mChipMask) +
         ", \"readiness\": " + std::to_string(board.readiness()) +
         ", \"dense_data\": " + (board.mDenseData ? "true" : "false") + ", \"chip_ids\": [";
  for (std::size_t channel = 0; channel < board.mChannelIds.size(); ++channel) {
    if (channel > 0) out += ", ";
    out += std::to_string(board.mChannelIds[channel]);
  }
  out += "]},\n \"chips\": [\n";
  for (std::size_t i = 0; i < board.mChips.size(); ++i) {
    if (i > 0) out += ",\n";
    chipJson(out, board.mChips[i]);
  }
  out += "\n ]}\n";
  return out;
}

bool replaceFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  // The new file is named after the target and this process, so that two
  // emulators writing beside each other never share it; O_EXCL and
  // O_NOFOLLOW keep a planted file or link from being written through.
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // The comma operator sets error and returns false.
  if (!fd.valid()) return error = errnoText("cannot create " + temporary), false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    // An interrupted write is retried. A return of 0 counts as failure, so the loop cannot spin
    // without progress.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = errnoText("cannot write " + temporary);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // fsync comes before the rename, so the name never points at unwritten data. release() hands the
  // descriptor to close, and a failing close is reported as well.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    error = errnoText("cannot write " + temporary);
    ::unlink(temporary.c_str());
    return false;
  }
  // On POSIX, rename replaces an existing target in one step. On every failure after creation, the
  // temporary file is removed.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errnoText("cannot rename " + temporary + " to " + path);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}
