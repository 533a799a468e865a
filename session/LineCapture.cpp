/*
 * Redirects std::cout and std::cerr into a stream buffer with no put area, so every character
 * arrives through overflow or xsputn. Characters collect in mLine until a newline, and the line is
 * then handed to the receiver.
 */
#include "session/LineCapture.h"

namespace fei4 {

LineCapture::LineCapture(Receiver receiver)
    : mReceiver(std::move(receiver)), mSavedOut(std::cout.rdbuf()), mSavedErr(std::cerr.rdbuf()) {
  install();
}

LineCapture::~LineCapture() {
  restore();
  // A last line without its newline is still a line.
  if (!mLine.empty() && mReceiver) mReceiver(mLine);
}

void LineCapture::install() {
  std::cout.rdbuf(this);
  std::cerr.rdbuf(this);
}

void LineCapture::restore() {
  std::cout.rdbuf(mSavedOut);
  std::cerr.rdbuf(mSavedErr);
}

void LineCapture::emit() {
  std::string line;
  // Swapping empties mLine before the receiver runs, so output the receiver prints cannot land in
  // it.
  line.swap(mLine);
  if (!mReceiver) return;
  restore();
  mReceiver(line);
  install();
}

int LineCapture::overflow(int ch) {
  // End of file is reported as success without being stored.
  if (ch == traits_type::eof()) return traits_type::not_eof(ch);
  if (ch == '\n') {
    emit();
  } else {
    mLine.push_back(static_cast<char>(ch));
  }
  return ch;
}

std::streamsize LineCapture::xsputn(const char* text, std::streamsize count) {
  // Passing each byte as an unsigned char keeps a negative char from being read as end of file.
  for (std::streamsize i = 0; i < count; ++i) overflow(static_cast<unsigned char>(text[i]));
  return count;
}

}  // namespace fei4
