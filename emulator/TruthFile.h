#ifndef EMULATOR_TRUTHFILE_H
#define EMULATOR_TRUTHFILE_H

#include <cstdio>
#include <memory>
#include <string>

#include "emulator/ParticleSource.h"

// The particles the source sent, one text line each, so that a test can
// compare what a host found with what happened:
//   particle channel bunch_crossing bcid x_um y_um column row charge_e pixels_fired
// separated by tabs, after one header line beginning with '#'. x runs along
// the rows from the outer edge of column 1, y along the columns from the
// outer edge of row 1; column and row are the pixel the particle crossed.
class TruthFile {
 public:
  // Creates (or empties) the file, never through a link. false with the
  // reason on failure.
  bool open(const std::string& path, std::string& error);
  bool isOpen() const { return mFile != nullptr; }
  void write(const Particle& particle, unsigned int bcId, int pixelsFired);
  // Everything written so far reaches the file.
  void flush();

 private:
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Close> mFile;
};

#endif
