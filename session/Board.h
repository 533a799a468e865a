#ifndef SESSION_BOARD_H
#define SESSION_BOARD_H

// A readout board as the session drives it, whatever link reaches it:
// register requests, status, chip commands, the pixel latches and the data
// path. Each kind of board is one implementation of this interface over the
// library controller of its link (session/CommandLinkBoard,
// session/RegisterLinkBoard), chosen by makeBoard() (session/BoardFactory).
// Every operation returns a Result whose failure message names what failed
// and where.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/ChipCommands.h"
#include "session/Layout.h"
#include "chip/Result.h"
#include "session/Settings.h"

class FEI4B;

namespace fei4 {

class ByteSource;

struct BoardStatus {
  unsigned readiness = 0;  // firmware register 32: bit i, channel i ready
  unsigned chipMask = 0;   // firmware register 33: bit i, channel i enabled
};

// The firmware registers of the board's status.
constexpr int kReadinessRegister = 32;
constexpr int kChipMaskRegister = 33;

// What a caller wants of the data path, for the message of a board that has
// none.
enum class DataUse {
  kPixelsAndTriggers,  // pixel latches, triggers and injections of an operator's command
  kScans,              // a scan: trigger data and calibration pulses
};

class Board {
 public:
  using Message = std::vector<std::uint8_t>;

  virtual ~Board() = default;

  // Connects to the board at `address` (resolved). warning gets what works
  // only in part, or stays empty.
  virtual Result connect(const BoardAddress& address, std::string& warning) = 0;

  // One global register of a chip.
  virtual Result readRegister(const ChipRef& chip, int address, unsigned& value) = 0;
  virtual Result writeRegister(const ChipRef& chip, int address, unsigned value) = 0;
  // A firmware register of the board (8 bits).
  virtual Result readStatus(int reg, unsigned& value) = 0;
  // Tells the board which channels carry the layout's chips and which chip ID
  // sits on a channel, where the board must be told.
  virtual Result selectChannels(const std::vector<ChipRef>& chips) = 0;
  virtual Result identifyChip(const ChipRef& chip) = 0;
  // One chip command; width is a global pulse's.
  virtual Result send(const ChipRef& chip, ChipCommand command, int width) = 0;

  // Success when the board has the data path (command bits out, pixel
  // latches, trigger data in); otherwise a usage failure saying why, with
  // `what` the operation that needs it.
  virtual Result dataPath(DataUse use, const std::string& what) const = 0;
  // The chip's pixel latches, written from or read back into the model.
  virtual Result writePixels(const ChipRef& chip, const FEI4B& model) = 0;
  virtual Result readPixels(const ChipRef& chip, FEI4B& model) = 0;
  // Messages of FE-I4B command bits, in order; what names them in a failure.
  virtual Result sendCommands(const std::vector<Message>& messages, const std::string& what) = 0;
  // One board command by its command-link ID with its payload (the dense
  // data switch, ...); a board without the command link refuses it.
  virtual Result sendCommandId(unsigned commandId, const Message& payload, const std::string& what) = 0;
  // The records the board sends back (trigger data); null without a data
  // path.
  virtual ByteSource* dataSource() = 0;
  // While on, data coming in is kept when commands are sent (a link that
  // drops stale input before each request would lose trigger data).
  virtual void keepIncomingData(bool keep) = 0;
};

// Incoming data kept while it lives.
class IncomingDataKept {
 public:
  explicit IncomingDataKept(Board& board) : mBoard(board) { mBoard.keepIncomingData(true); }
  ~IncomingDataKept() { mBoard.keepIncomingData(false); }
  IncomingDataKept(const IncomingDataKept&) = delete;
  IncomingDataKept& operator=(const IncomingDataKept&) = delete;

 private:
  Board& mBoard;
};

}  // namespace fei4

#endif
