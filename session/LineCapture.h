#ifndef SESSION_LINECAPTURE_H
#define SESSION_LINECAPTURE_H

#include <functional>
#include <iostream>
#include <streambuf>
#include <string>

namespace fei4 {

// Takes what the layers below a session write to std::cout and std::cerr
// while it lives and hands it on line by line. The streams get their own
// buffers back for the duration of each hand-over, so the receiver may
// print, and for good when the capture ends.
class LineCapture : private std::streambuf {
 public:
  using Receiver = std::function<void(const std::string& line)>;

  explicit LineCapture(Receiver receiver);
  ~LineCapture() override;
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

 private:
  int overflow(int ch) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  void emit();
  void install();
  void restore();

  Receiver mReceiver;
  std::string mLine;
  std::streambuf* mSavedOut;
  std::streambuf* mSavedErr;
};

}  // namespace fei4

#endif
