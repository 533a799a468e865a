#ifndef SESSION_PIXELFILES_H
#define SESSION_PIXELFILES_H

#include <string>
#include <vector>

#include "session/Board.h"
#include "session/RegisterCache.h"

namespace fei4 {

// The pixel latches of one chip between the board, the session's image and
// pixel configuration files. Latches are written in configuration mode with
// every global register known (the latch sequence rewrites some of them).

// Files read over the chip's pixel image one after the other, then written to
// the chip. A file with an error changes nothing (usage failure naming
// file:line:column).
Result loadPixelFiles(Board& board, RegisterCache& cache, const ChipRef& chip, const std::vector<std::string>& files);

// Writes the chip's pixel configuration to a file: read back through the
// shift registers (fromChip true), or the session's image when the read-back
// failed (fromChip false).
Result savePixelFile(Board& board, RegisterCache& cache, const ChipRef& chip, const std::string& file,
                     bool& fromChip);

// Reads the chip's latches back through the shift registers into the
// session's image (fromChip true); when the read-back fails the image keeps
// what the host last wrote (fromChip false) and the result is still a
// success, since that image is what the chip was given.
Result readLatches(Board& board, RegisterCache& cache, const ChipRef& chip, bool& fromChip);

// Writes the start-up latches (chip/PixelLayout.h kDefaultPixelLatches) to
// every pixel: a chip just brought up holds whatever it powered up with.
Result writeStartupLatches(Board& board, RegisterCache& cache, const ChipRef& chip);

// A pixel configuration file's text: of the chip's pixel image, or of the
// start-up latches of every pixel.
std::string pixelImageText(RegisterCache& cache, const ChipRef& chip);
std::string startupPixelImageText();

// Sets the Enable latch of the pixels (80 x 336, column-major) and writes
// them; the other latches keep what the chip holds. enabled gets the count
// of enabled pixels.
Result maskPixels(Board& board, RegisterCache& cache, const ChipRef& chip, const std::vector<bool>& enable,
                  int& enabled);

// Reads the latches back through the shift registers and compares them with
// the model's; the failure counts the pixels that differ. The model is left
// holding what the chip returned.
Result verifyPixelLatches(Board& board, const ChipRef& chip, FEI4B& model);

}  // namespace fei4

#endif
