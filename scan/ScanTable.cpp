/*
 * Builds the scan table once from scan/ScanList.inc: each FEI4_SCAN line expands to one
 * ScanDefinition, and its space-separated settings, products and pictures texts are split into
 * word lists. Lookups go by kind (the table index) or by name, and the help-text builders join the
 * names of all scans or of the matching ones.
 */
#include "scan/ScanTable.h"

#include <algorithm>
#include <sstream>

#include "scan/ScanEntryPoints.h"

namespace fei4 {

namespace {

// Splits on any whitespace; empty or all-blank text gives an empty list.
std::vector<std::string> words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

bool ScanDefinition::produces(const std::string& product) const { return contains(products, product); }
bool ScanDefinition::reads(const std::string& setting) const { return contains(settings, setting); }

const std::vector<ScanDefinition>& scanTable() {
  // Built on the first call; later calls return the same vector, so pointers from findScan stay
  // valid.
  static const std::vector<ScanDefinition> table = {
#define FEI4_SCAN(kind, name, run, summary, injection, charge, description, settings, products, pictures) \
  ScanDefinition{ScanKind::kind, name,           run,           summary,        injection,                   \
                 charge,         description,    words(settings), words(products), words(pictures)},
#include "scan/ScanList.inc"
#undef FEI4_SCAN
  };
  return table;
}

const ScanDefinition& scanDefinition(ScanKind kind) {
  // The table lists the kinds in enumerator order, so the kind is its index.
  return scanTable()[static_cast<std::size_t>(kind)];
}

const ScanDefinition* findScan(const std::string& name) {
  for (const ScanDefinition& scan : scanTable()) {
    if (name == scan.name) return &scan;
  }
  return nullptr;
}

// With three scans a, b and c and the default join, the result is "a, b or c"; lastJoin goes only
// before the final name, and a single scan gives just its name.
std::string scanNamesText(const char* lastJoin) {
  const auto& table = scanTable();
  std::string text;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i > 0) text += i + 1 == table.size() ? lastJoin : ", ";
    text += table[i].name;
  }
  return text;
}

// Returns an empty string when no scan matches.
std::string scanNamesWhere(bool (*matches)(const ScanDefinition& scan, const std::string& word),
                           const std::string& word) {
  std::string text;
  for (const ScanDefinition& scan : scanTable()) {
    if (matches(scan, word)) text += (text.empty() ? "" : ", ") + std::string(scan.name);
  }
  return text;
}

bool readsSetting(const ScanDefinition& scan, const std::string& setting) { return scan.reads(setting); }
// An empty word matches every scan that takes a charge at all.
bool takesChargeAs(const ScanDefinition& scan, const std::string& setting) {
  // chargeSetting is "" for scans without a charge, so the first test rules those scans out even
  // for an empty word.
  return *scan.chargeSetting != '\0' && (setting.empty() || setting == scan.chargeSetting);
}

}  // namespace fei4
