#ifndef EMULATOR_EMULATORLOG_H
#define EMULATOR_EMULATORLOG_H

#include <ostream>
#include <string>

// Where the board emulator says what it does. Problems with the input it is
// given (malformed packets, bad files) always go to the error stream, so a
// quiet emulator still tells why it ignored something; the rest is gated by
// a level chosen on the command line.
class EmulatorLog {
 public:
  enum Level {
    kQuiet = 0,     // problems only
    kNormal = 1,    // start-up, connections, the summary at the end
    kCommands = 2,  // one line per command received and reply sent
    kBytes = 3,     // the bytes of every packet as well
  };

  // A peer flooding the board with garbage must not flood the log (or
  // block the emulator on a full pipe): after the first problems only a
  // sample is printed. Every one is counted.
  static constexpr unsigned long kProblemsShown = 100;
  static constexpr unsigned long kProblemSampling = 1000;

  EmulatorLog(std::ostream& out, std::ostream& err, int level) : mOut(out), mErr(err), mLevel(level) {}

  bool enabled(int level) const { return mLevel >= level; }
  int level() const { return mLevel; }

  void problem(const std::string& text) const;
  void note(const std::string& text) const { print(kNormal, text); }
  void command(const std::string& text) const { print(kCommands, text); }
  void bytes(const std::string& what, const unsigned char* data, std::size_t size) const;

  std::ostream& out() const { return mOut; }
  unsigned long problems() const { return mProblems; }

 private:
  void print(int level, const std::string& text) const;

  std::ostream& mOut;
  std::ostream& mErr;
  int mLevel;
  mutable unsigned long mProblems = 0;
};

// "0x1d" style text of one byte, for messages.
std::string hexByte(unsigned int value);
// "a6 01 05 b4 ..." of a byte run, at most `limit` bytes followed by "...".
std::string hexBytes(const unsigned char* data, std::size_t size, std::size_t limit = 64);

#endif
