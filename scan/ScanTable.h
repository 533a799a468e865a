#ifndef SCAN_SCANTABLE_H
#define SCAN_SCANTABLE_H

// The scans the library knows, one definition each, from the table in
// scan/ScanList.inc. Programs, the Python module, the result file and the
// summary ask here instead of naming scans themselves.

#include <string>
#include <vector>

#include "scan/ScanResult.h"
#include "scan/ScanSettings.h"
#include "chip/Result.h"

namespace fei4 {

class ScanRun;
class RestoreOnExit;

struct ScanDefinition {
  ScanKind kind;
  const char* name;
  // Measures: the chip's pixels are enabled and its injection mode set.
  Result (*run)(ScanRun& run, RestoreOnExit& restore);
  // The scan's own lines of the summary, between the common head and foot.
  std::string (*summary)(const ScanResult& result);
  ScanInjection injection;
  const char* chargeSetting;  // what --charge sets, "" when the scan takes no charge
  const char* description;
  std::vector<std::string> settings;  // the settings it reads
  std::vector<std::string> products;  // the result file's datasets beyond the common ones
  std::vector<std::string> pictures;  // fei4plot.py's pictures, in drawing order

  bool produces(const std::string& product) const;
  bool reads(const std::string& setting) const;
};

// Every scan, in the table's order.
const std::vector<ScanDefinition>& scanTable();
const ScanDefinition& scanDefinition(ScanKind kind);
// nullptr when no scan has that name.
const ScanDefinition* findScan(const std::string& name);
// "digital, analog, ... or noise": the names for help texts.
std::string scanNamesText(const char* lastJoin = " or ");
// The names of the scans a definition matches, separated by ", ".
std::string scanNamesWhere(bool (*matches)(const ScanDefinition& scan, const std::string& word),
                           const std::string& word);
bool readsSetting(const ScanDefinition& scan, const std::string& setting);
bool takesChargeAs(const ScanDefinition& scan, const std::string& setting);

}  // namespace fei4

#endif
