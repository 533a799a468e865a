// A chip's pixel configuration written by DaqControllerN into the board
// emulator (in a thread of the test, on loopback) and compared with the
// latches of the emulated chip, pixel by pixel; read back through the
// shift registers; and the same through pixel configuration files.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chip/StartupSequence.h"
#include "daq/DaqControllerH.h"
#include "daq/DaqControllerN.h"
#include "daq/FEI4B.h"
#include "emulator/EmulatedBoard.h"
#include "emulator/EmulatorServer.h"
#include "tests/support/ControllerLinks.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::contains;
using testsupport::printedBy;

constexpr int kChip = 0;
constexpr int kReplyTimeoutMs = 5000;

// A chip model at the start-up image with every pixel's 13 latches drawn at random.
std::unique_ptr<FEI4B> randomChip(unsigned seed) {
  // The constructor's second argument is kept as given; only the register image and latches below
  // are set by the test.
  auto chip = std::make_unique<FEI4B>(kChip, true);
  // The start-up register words go into the model, so loadRegisters later writes the same image
  // that the pixel sequence's register restores are checked against.
  for (const fei4::RegisterValue& reg : fei4::kStartupImage) chip->setRegister(reg.address, reg.value);
  std::mt19937 rng(seed);
  // The mask 0x1FFF keeps 13 bits, one per latch: bit k of a pixel's word is latch k, which is how
  // differences() reads it back.
  for (unsigned short& latches : chip->mPixelLatches) latches = static_cast<unsigned short>(rng() & 0x1FFF);
  return chip;
}

class PixelsOnEmulator : public testing::Test {
 protected:
  // The server runs the emulated board on its own thread over loopback, and the controller
  // connects only after run() has started. The ports are read back through tcpPort() and udpPort()
  // rather than fixed here.
  void SetUp() override {
    server = std::make_unique<EmulatorServer>(board, log, FaultKnobs{});
    std::string error;
    // If this assertion fails, SetUp returns before the thread starts, so stop() finds it not
    // joinable and does nothing.
    ASSERT_TRUE(server->open("127.0.0.1", 0, 0, error)) << error;
    thread = std::thread([this] { server->run(); });
    ASSERT_EQ(testsupport::connectController(daq, server->tcpPort(), server->udpPort(), kReplyTimeoutMs), 0);
  }
  void TearDown() override { stop(); }

  // Tests call this before reading board state, so the server thread no longer touches the board
  // while the test inspects it. The joinable check makes the second call from TearDown a no-op.
  void stop() {
    if (!thread.joinable()) return;
    server->stop();
    thread.join();
  }
  // Brings the emulated chip's registers to the model's image.
  void loadRegisters(const FEI4B& chip) {
    // Register 0 is skipped; every other register from 1 to kRegisterCount - 1 is written, one
    // message each.
    for (int reg = 1; reg < FEI4B::kRegisterCount; ++reg)
      daq.writeRegister(kChip, reg, static_cast<unsigned short>(chip.getRegister(reg)));
  }
  // A register read waits for its answer: everything sent before it has
  // been carried out by then.
  int settle() { return daq.readRegister(kChip, 27); }

  // Pixels whose latch in the emulated chip differs from the model, with
  // the first few named.
  std::string differences(const FEI4B& chip) const {
    // The board holds one chip, so index 0 is the chip addressed as kChip.
    const PixelMatrix& pixels = board.mChips[0].pixels;
    std::ostringstream out;
    int count = 0;
    for (int column = 1; column <= 80; ++column)
      for (int row = 1; row <= 336; ++row)
        for (int latch = 0; latch < 13; ++latch) {
          // The model's latch words are stored column-major from (1, 1). For example, column 2 row
          // 1 is index 336, and latch 5 is bit 5 of that word.
          const bool model = (chip.mPixelLatches[(column - 1) * 336 + row - 1] >> latch) & 1u;
          if (pixels.latch(latch, {column, row}) == model) continue;
          // Every differing latch is counted, but only the first five are named, to keep a failure
          // message short.
          if (++count <= 5) out << " column " << column << " row " << row << " latch " << latch << ";";
        }
    // An empty string means full agreement, so comparing with "" prints the count and named pixels
    // when a test fails.
    if (count == 0) return "";
    return std::to_string(count) + " latches differ:" + out.str();
  }

  testsupport::VerbosityScope verbosity{VerbosityLevel::kProgress};
  std::ostringstream out;
  std::ostringstream err;
  EmulatorLog log{out, err, EmulatorLog::kQuiet};
  EmulatedBoard board{{{1, kChip}}, log};
  std::unique_ptr<EmulatorServer> server;
  std::thread thread;
  // Members are destroyed in reverse order. The std::thread must already be joined by then, or its
  // destructor terminates the program, which is why TearDown calls stop().
  DaqControllerN daq;
};

TEST_F(PixelsOnEmulator, RandomConfigurationOfEveryLatchIsWhatTheChipHolds) {
  const std::unique_ptr<FEI4B> chip = randomChip(11);
  loadRegisters(*chip);
  ASSERT_EQ(daq.writePixelConfig(kChip, *chip), 0);
  // settle() ensures the emulator has carried out every pixel command before the server is stopped
  // and the latches are compared.
  settle();
  stop();
  EXPECT_EQ(differences(*chip), "");
  // The registers the sequence used are back at the model's words.
  for (int reg : {2, 13, 21, 22, 27}) EXPECT_EQ(board.mChips[0].registers[reg], chip->getRegister(reg)) << reg;
  // No message on the command link was rejected, so the whole sequence was well-formed bit by bit.
  EXPECT_EQ(board.mStats.commandLinkRejected, 0u);
}

TEST_F(PixelsOnEmulator, LatchesEqualInEveryDoubleColumnNeedFewMessages) {
  auto chip = std::make_unique<FEI4B>(kChip, true);
  for (const fei4::RegisterValue& reg : fei4::kStartupImage) chip->setRegister(reg.address, reg.value);
  loadRegisters(*chip);
  for (int column = 1; column <= 80; ++column)
    for (int row = 1; row <= 336; ++row) {
      // Every pixel gets the same enable and TDAC values, so each of the 13 latches is uniform
      // across each double column.
      chip->setPixel("enable", column, row, 0);
      chip->setPixel("tdac", column, row, 5);
    }
  ASSERT_EQ(daq.writePixelConfig(kChip, *chip), 0);
  settle();
  stop();
  EXPECT_EQ(differences(*chip), "");
  // 13 latches of 757 bits each, with all 40 double columns at once;
  // besides them 35 register writes and the read.
  EXPECT_LE(board.mStats.commandMessages - 36, 8u);
}

TEST_F(PixelsOnEmulator, ReadBackGivesTheConfigurationWritten) {
  const std::unique_ptr<FEI4B> chip = randomChip(12);
  loadRegisters(*chip);
  ASSERT_EQ(daq.writePixelConfig(kChip, *chip), 0);
  auto readBack = std::make_unique<FEI4B>(*chip);
  // The copy keeps the registers but has zeroed latches, so any match below must come from the
  // read.
  for (unsigned short& latches : readBack->mPixelLatches) latches = 0;
  ASSERT_EQ(daq.readPixelConfig(kChip, *readBack), 0);
  EXPECT_TRUE(std::equal(std::begin(chip->mPixelLatches), std::end(chip->mPixelLatches),
                         std::begin(readBack->mPixelLatches)));
  settle();
  stop();
  // Reading changes no latch and puts the registers back.
  EXPECT_EQ(differences(*chip), "");
  for (int reg : {2, 13, 21, 22, 27}) EXPECT_EQ(board.mChips[0].registers[reg], chip->getRegister(reg)) << reg;
}

TEST_F(PixelsOnEmulator, ConfigurationThroughAFile) {
  testsupport::TempFolder folder;
  const std::string file = folder.path() + "/chip0.pixels";
  const std::unique_ptr<FEI4B> saved = randomChip(13);
  std::string error;
  ASSERT_EQ(saved->savePixelConfig(file, error), 0) << error;

  auto chip = std::make_unique<FEI4B>(kChip, true);
  // All registers, including register 0, are copied, so the only thing the file supplies is the
  // latch data.
  for (int reg = 0; reg < FEI4B::kRegisterCount; ++reg) chip->setRegister(reg, saved->getRegister(reg));
  ASSERT_EQ(chip->loadPixelConfig(file, error), 0) << error;
  loadRegisters(*chip);
  ASSERT_EQ(daq.writePixelConfig(kChip, *chip), 0);
  settle();
  stop();
  // The comparison is against the saved model, which checks the save, the load and the write
  // together.
  EXPECT_EQ(differences(*saved), "");
}

TEST_F(PixelsOnEmulator, WriteFrontEndFillsTheSelectedShiftRegisterInWireOrder) {
  std::mt19937 rng(5);
  // 84 bytes are 672 bits, one for each of the 2 x 336 pixels of a double column.
  std::vector<unsigned char> bits(84);
  for (unsigned char& byte : bits) byte = static_cast<unsigned char>(rng());
  // Worked: mode 1 reversed in 2 bits is 10 at bits 9:8 (0x0200), and address 1 reversed in 6 bits
  // is 100000 at bits 7:2 (0x0080), giving 0x0280.
  daq.writeRegister(kChip, 22, 0x0280);  // Colpr_Mode 1 (every 4th DC) from address 1 (reversed fields)
  ASSERT_EQ(daq.writeFrontEnd(kChip, bits), 0);
  settle();
  stop();
  const PixelMatrix& pixels = board.mChips[0].pixels;
  for (int dc = 0; dc < 40; ++dc) {
    // Mode 1 from address 1 selects DCs 1, 5, 9, ..., 37, ten in all. Every other DC is expected
    // to hold 0.
    const bool selected = dc % 4 == 1;
    for (int i = 0; i < 672; ++i) {
      // Sent as bit i: the right column from row 336 down, then the left from row 1 up.
      const PixelAddress pixel = i < 336 ? PixelAddress{2 * dc + 2, 336 - i} : PixelAddress{2 * dc + 1, i - 335};
      // Bits go most significant first within each byte. Example: i = 9 is byte 1, bit 6, which
      // lands in the right column at row 327.
      const bool sent = selected && ((bits[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1u);
      ASSERT_EQ(pixels.shiftRegister(pixel), sent) << "dc " << dc << " bit " << i;
    }
  }
}

TEST_F(PixelsOnEmulator, TriggersReachTheChipOneEvery16BunchCrossings) {
  const long long before = board.mBunchCrossing;
  ASSERT_EQ(daq.trigger(200), 0);
  settle();
  stop();
  const EmulatedChip::Counters& counters = board.mChips[0].counters;
  EXPECT_EQ(counters.triggers, 200u);
  // 200 x 16 bits, then the register read.
  EXPECT_EQ(board.mBunchCrossing - before, 200 * 16 + 40);
  EXPECT_EQ(board.mStats.commandLinkRejected, 0u);
}

TEST_F(PixelsOnEmulator, RefusalsSendNothing) {
  const FEI4B chip(kChip, true);
  FEI4B target(kChip, true);
  struct Case {
    const char* what;
    // A plain function pointer works here because the lambdas below capture nothing.
    int (*call)(DaqControllerN&, const FEI4B&, FEI4B&);
    const char* message;
  };
  const Case cases[] = {
      {"chip ID 16", [](DaqControllerN& d, const FEI4B& c, FEI4B&) { return d.writePixelConfig(16, c); },
       "writePixelConfig(...) : chip ID should be in 0-15."},
      {"read into chip ID -1", [](DaqControllerN& d, const FEI4B&, FEI4B& t) { return d.readPixelConfig(-1, t); },
       "readPixelConfig(...) : chip ID should be in 0-15."},
      {"83 bytes", [](DaqControllerN& d, const FEI4B&, FEI4B&) { return d.writeFrontEnd(0, std::vector<unsigned char>(83)); },
       "writeFrontEnd(...) : 83 bytes: the shift register takes 84"},
      {"256 bytes", [](DaqControllerN& d, const FEI4B&, FEI4B&) { return d.sendCommandBits(std::vector<unsigned char>(256)); },
       "sendCommandBits(...) : 256 bytes: a message carries 1 to 255"},
      {"no bytes", [](DaqControllerN& d, const FEI4B&, FEI4B&) { return d.sendCommandBits({}); },
       "sendCommandBits(...) : 0 bytes"},
      {"negative count", [](DaqControllerN& d, const FEI4B&, FEI4B&) { return d.trigger(-1); },
       "trigger(...) : the count should not be negative."},
  };
  for (const Case& c : cases) {
    int result = 0;
    // printedBy captures what the call prints, so each refusal's error text can be matched.
    const testsupport::Printed printed = printedBy([&] { result = c.call(daq, chip, target); });
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_TRUE(contains(printed.err, std::string("ERROR in DaqControllerN::") + c.message)) << printed.err;
  }
  // After finalize(), a call that is otherwise valid is refused because of the controller's
  // status, not its arguments.
  daq.finalize();
  int result = 0;
  const testsupport::Printed printed = printedBy([&] { result = daq.writePixelConfig(kChip, chip); });
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(contains(printed.err, "writePixelConfig(...) : Status error")) << printed.err;
  stop();
  // Counted after stop(): none of the refused calls reached the board as a message.
  EXPECT_EQ(board.mStats.commandMessages, 0u);
}

TEST(RegisterController, PixelOperationsNameTheCommandLink) {
  testsupport::VerbosityScope verbosity{VerbosityLevel::kProgress};
  DaqControllerH daq;
  FEI4B chip(0, true);
  int results = 0;
  const testsupport::Printed printed = printedBy([&] {
    results += daq.sendCommandBits({0xE8});
    results += daq.trigger(1);
    results += daq.writeFrontEnd(0, std::vector<unsigned char>(84));
    results += daq.writePixelConfig(0, chip);
    results += daq.readPixelConfig(0, chip);
  });
  // Each of the five calls is expected to fail with -1 on a controller without the command link;
  // the loop below checks that each one named itself.
  EXPECT_EQ(results, -5);
  for (const char* operation : {"sendCommandBits", "trigger", "writeFrontEnd", "writePixelConfig", "readPixelConfig"})
    EXPECT_TRUE(contains(printed.err, std::string("ERROR in DaqControllerH::") + operation +
                                          "(...) : needs the command link (DaqControllerN)"))
        << operation << ": " << printed.err;
}

}  // namespace
