/*
 * Moves one chip's pixel latches between the board, the chip model held by the register cache, and
 * pixel configuration files. Every path that reaches the board first makes all global registers
 * known to the cache and puts the chip in configuration mode. Writes go through writeLatches,
 * which reads the latches back and compares them when the cache is verifying. Where a failure
 * could leave the image changed, a copy of the latches is taken first and restored.
 */
#include "session/PixelFiles.h"

#include <algorithm>

#include "chip/PixelConfig.h"
#include "chip/PixelConfigFile.h"
#include "chip/PixelLayout.h"
#include "chip/PixelSequence.h"
#include "daq/FEI4B.h"
#include "text/SetupFile.h"

namespace fei4 {

namespace {

// The bit of each latch word that maskPixels sets or clears; the word's other bits are kept.
constexpr unsigned kEnableLatchBit = 1u;

// If the registers cannot all be made known, no mode command is sent.
Result enterConfiguration(Board& board, RegisterCache& cache, const ChipRef& chip) {
  if (Result r = cache.knowAll(board, chip); !r) return r;
  return board.send(chip, ChipCommand::kConfMode, 0);
}

}  // namespace

Result verifyPixelLatches(Board& board, const ChipRef& chip, FEI4B& model) {
  // Copied before readPixels overwrites the model with what the chip returns, so the comparison is
  // against what was sent.
  const std::vector<unsigned short> wanted(std::begin(model.mPixelLatches), std::end(model.mPixelLatches));
  const std::string what = "the pixel latches of chip " + chipName(chip);
  if (Result r = board.readPixels(chip, model); !r)
    return Result::board(what + " were not verified (" + r.message + ")");
  std::size_t differing = 0;
  std::size_t first = 0;
  for (std::size_t pixel = 0; pixel < wanted.size(); ++pixel) {
    if (model.mPixelLatches[pixel] == wanted[pixel]) continue;
    // Only the first differing index is kept: if pixels 5 and 9 differ, differing is 2 and first
    // is 5.
    if (differing++ == 0) first = pixel;
  }
  if (differing == 0) {
    // The read-back's own register writes are undone by its last message;
    // a link lost just then would leave the chip in the read-back's state
    // while every write "went out", so those registers are read back too.
    for (int address : kSequenceRegisters) {
      if (Result r = verifyRegister(board, chip, address, model.getRegister(address)); !r) return r;
    }
    return Result::success();
  }
  // On this failure the model holds the read-back values, not those sent.
  return Result::board(what + " were not written: " + std::to_string(differing) + " of " +
                       std::to_string(wanted.size()) + " pixels differ from what was sent (the first is pixel " +
                       std::to_string(first) + ")");
}

namespace {

Result writeLatches(Board& board, RegisterCache& cache, const ChipRef& chip) {
  if (Result r = enterConfiguration(board, cache, chip); !r) return r;
  if (Result r = board.writePixels(chip, cache.model(chip)); !r) return r;
  // Without verification, success means only that the board accepted the writes.
  if (!cache.verifying()) return Result::success();
  return verifyPixelLatches(board, chip, cache.model(chip));
}

}  // namespace

Result loadPixelFiles(Board& board, RegisterCache& cache, const ChipRef& chip, const std::vector<std::string>& files) {
  FEI4B& model = cache.model(chip);
  // Restored if any file fails, including files after ones that loaded, so the image returns to
  // its state before the first file and nothing reaches the chip.
  std::vector<unsigned short> before(std::begin(model.mPixelLatches), std::end(model.mPixelLatches));
  for (const std::string& file : files) {
    std::string error;
    // The file is checked against kMaxPixelFileBytes before loading; the error is cut to
    // kErrorLinesShown lines.
    if (!checkSetupFile(file, kMaxPixelFileBytes, error) || model.loadPixelConfig(file, error) != 0) {
      std::copy(before.begin(), before.end(), model.mPixelLatches);
      return Result::usage("bad pixel configuration file, nothing was written: " +
                           firstLines(error, kErrorLinesShown));
    }
  }
  return writeLatches(board, cache, chip);
}

Result savePixelFile(Board& board, RegisterCache& cache, const ChipRef& chip, const std::string& file,
                     bool& fromChip) {
  fromChip = false;
  if (Result r = enterConfiguration(board, cache, chip); !r) return r;
  // A failed read-back does not fail the call: fromChip is false and the model's latches are saved
  // as they stand.
  fromChip = board.readPixels(chip, cache.model(chip)).ok;
  std::string error;
  if (cache.model(chip).savePixelConfig(file, error) != 0) return Result::usage(error);
  return Result::success();
}

Result readLatches(Board& board, RegisterCache& cache, const ChipRef& chip, bool& fromChip) {
  fromChip = false;
  if (Result r = enterConfiguration(board, cache, chip); !r) return r;
  FEI4B& model = cache.model(chip);
  // A failed read-back may have left part of the image overwritten.
  const std::vector<unsigned short> written(std::begin(model.mPixelLatches), std::end(model.mPixelLatches));
  fromChip = board.readPixels(chip, model).ok;
  // Puts back what the host last wrote, so the image keeps matching what the chip was given.
  if (!fromChip) std::copy(written.begin(), written.end(), model.mPixelLatches);
  return Result::success();
}

Result writeStartupLatches(Board& board, RegisterCache& cache, const ChipRef& chip) {
  FEI4B& model = cache.model(chip);
  // The image is set before writing, so after the write it equals what the chip was sent.
  std::fill(std::begin(model.mPixelLatches), std::end(model.mPixelLatches), kDefaultPixelLatches);
  return writeLatches(board, cache, chip);
}

std::string pixelImageText(RegisterCache& cache, const ChipRef& chip) {
  return formatPixelConfig(PixelConfig(cache.model(chip).mPixelLatches));
}

// Formats a default-constructed PixelConfig, with no board or cache involved.
std::string startupPixelImageText() { return formatPixelConfig(PixelConfig()); }

Result maskPixels(Board& board, RegisterCache& cache, const ChipRef& chip, const std::vector<bool>& enable,
                  int& enabled) {
  if (Result r = enterConfiguration(board, cache, chip); !r) return r;
  // The other latches keep what the chip holds.
  FEI4B& model = cache.model(chip);
  // A failed read-back returns before any latch word changes, so neither the chip nor the image is
  // altered.
  if (Result r = board.readPixels(chip, model); !r) return Result::board(r.message + "; nothing was written");
  enabled = 0;
  // Only the first enable.size() words change; the rest keep the values read back. enabled counts
  // the true entries.
  for (std::size_t pixel = 0; pixel < enable.size(); ++pixel) {
    unsigned short& word = model.mPixelLatches[pixel];
    word = static_cast<unsigned short>(enable[pixel] ? (word | kEnableLatchBit) : (word & ~kEnableLatchBit));
    enabled += enable[pixel] ? 1 : 0;
  }
  return writeLatches(board, cache, chip);
}

}  // namespace fei4
