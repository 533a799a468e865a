/*
 * Opens the truth file through a raw descriptor so that O_NOFOLLOW applies, hands it to a stdio
 * stream owned by mFile, and writes the header line; write and flush do nothing until open has
 * succeeded.
 */
#include "emulator/TruthFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool TruthFile::open(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return error = "cannot create the truth file " + path + ": " + std::strerror(errno), false;
  mFile.reset(::fdopen(fd, "w"));
  // fdopen failed, so no stream owns fd yet and it has to be closed here.
  if (!mFile) {
    ::close(fd);
    return error = "cannot write the truth file " + path + ": " + std::strerror(errno), false;
  }
  std::fputs("# particle\tchannel\tbunch_crossing\tbcid\tx_um\ty_um\tcolumn\trow\tcharge_e\tpixels_fired\n",
             mFile.get());
  return true;
}

void TruthFile::write(const Particle& p, unsigned int bcId, int pixelsFired) {
  if (!mFile) return;
  std::fprintf(mFile.get(), "%lu\t%d\t%lld\t%u\t%.1f\t%.1f\t%d\t%d\t%.0f\t%d\n", p.index, p.channel,
               p.bunchCrossing, bcId, p.x_um, p.y_um, p.column(), p.row(), p.charge, pixelsFired);
}

void TruthFile::flush() {
  if (mFile) std::fflush(mFile.get());
}
