/*
 * Parses and describes the options for the particle source and the board's clock. The caller asks
 * isSourceOption whether a name belongs here, then passes the name and value to parseSourceOption.
 * That function writes into SourceOptions and reports a bad value through error rather than a
 * return value. describeSource turns the resulting settings into the start-up line, and
 * kSourceOptionsUsage is the help text for the same options.
 */
#include "emulator/SourceOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "emulator/OptionValues.h"

const char kSourceOptionsUsage[] =
    "  --source-rate HZ     particles per second through each chip (default 0: none);\n"
    "                       starts the free-running 40 MHz clock\n"
    "  --source-spot C:R:SC:SR  a Gaussian spot centred on column C, row R with\n"
    "                       sigmas SC columns and SR rows (default: the whole chip)\n"
    "  --source-spectrum S  mip (Landau-like, default) or line (a Gaussian line)\n"
    "  --source-charge E    most probable charge of mip, or the line (default 14000)\n"
    "  --source-width E     Landau-like width, or the line's sigma (default 1000)\n"
    "  --truth-file FILE    one line per particle: time, position, charge\n"
    "  --clock C            commands (time moves with the command bits) or wall\n"
    "                       (40 MHz of wall time); default wall with a source\n";

// Exactly these seven names are claimed; every other option is left to the caller.
bool isSourceOption(const std::string& name) {
  return name == "--source-rate" || name == "--source-spot" || name == "--source-spectrum" ||
         name == "--source-charge" || name == "--source-width" || name == "--truth-file" || name == "--clock";
}

void parseSourceOption(const std::string& name, const std::string& value, SourceOptions& options,
                       std::string& error) {
  SourceSettings& s = options.source;
  // On failure parseRealOption leaves the field unchanged. With %g, the message reads, for
  // example: --source-rate takes a number from 0 to 1e+08, not 'x'.
  const auto real = [&](double low, double high, double& field) {
    if (!parseRealOption(value, low, high, field))
      error = name + " takes a number from " + shortNumber(low) + " to " + shortNumber(high) + ", not '" + value + "'";
  };
  // A rate of 0 is accepted and means no source.
  if (name == "--source-rate") return real(0, 1e8, s.ratePerSecond);
  if (name == "--source-charge") return real(0, 1e6, s.mostProbableCharge);
  if (name == "--source-width") return real(0, 1e5, s.width);
  if (name == "--truth-file") {
    options.truthFile = value;
    return;
  }
  if (name == "--source-spectrum") {
    if (value != "mip" && value != "line") error = "--source-spectrum takes mip or line, not '" + value + "'";
    s.spectrum = value;
    return;
  }
  if (name == "--clock") {
    if (value != "commands" && value != "wall") error = "--clock takes commands or wall, not '" + value + "'";
    options.clock = value;
    return;
  }
  // --source-spot C:R:SC:SR
  double column = 0, row = 0, sigmaColumns = 0, sigmaRows = 0;
  char end = 0;
  // The trailing %c makes sscanf return 5 when text follows. "40:100:2:3" converts four fields,
  // while "40:100:2:3x" is rejected. The negated range test also rejects nan, because every
  // comparison with nan is false.
  if (std::sscanf(value.c_str(), "%lf:%lf:%lf:%lf%c", &column, &row, &sigmaColumns, &sigmaRows, &end) != 4 ||
      !(column >= 1 && column <= 80 && row >= 1 && row <= 336 && sigmaColumns > 0 && sigmaColumns <= 1000 &&
        sigmaRows > 0 && sigmaRows <= 1000)) {
    error = "--source-spot takes COLUMN:ROW:SIGMA_COLUMNS:SIGMA_ROWS (column 1-80, row 1-336, sigmas above 0), "
            "not '" + value + "'";
    return;
  }
  // The spot is stored only when all four values pass, so a bad spot keeps the previous one.
  s.spotColumn = column;
  s.spotRow = row;
  s.spotSigmaColumns = sigmaColumns;
  s.spotSigmaRows = sigmaRows;
}

// The clock part is always written; source details follow only when the rate is above 0.
std::string describeSource(const SourceOptions& options) {
  const SourceSettings& s = options.source;
  std::string line = std::string("clock: ") +
                     (options.freeRunningClock() ? "free-running at 40 MHz" : "moved by the command bits");
  if (!s.active()) return line;
  line += "; source: " + shortNumber(s.ratePerSecond) + " particles/s per chip, " +
          (s.spectrum == "line" ? "a line at " : "Landau-like, most probable ") + shortNumber(s.mostProbableCharge) +
          " e, width " + shortNumber(s.width) + " e, " +
          (s.spotSigmaColumns > 0 ? "spot at column " + shortNumber(s.spotColumn) + ", row " + shortNumber(s.spotRow) +
                                        " (sigma " + shortNumber(s.spotSigmaColumns) + " x " +
                                        shortNumber(s.spotSigmaRows) + " pixels)"
                                  : std::string("over the whole chip"));
  // Reached only with an active source, so a truth file without a source is not mentioned.
  if (!options.truthFile.empty()) line += "; truth in " + options.truthFile;
  return line;
}
