// fei4ctl: the operator's tool for a readout board and its FE-I4B chips.
// Global options, then one command (bringup, read, write, dump, load, save,
// send, status, pixels load|save|mask, trigger, inject, scan, run, setup). The work is done
// by fei4::Session; this file turns the command line into session calls and
// the results into lines or JSON.
//
// Exit status: 0 success, 1 a request failed or a chip did not answer,
// 2 bad usage or a bad file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "apps/RunCommand.h"
#include "apps/ScanCommand.h"
#include "session/PulserCharge.h"
#include "session/Session.h"
#include "session/SetupFolder.h"
#include "session/SetupStore.h"

namespace {

using fei4::ChipRef;
using fei4::Result;
using fei4::Session;
using json = nlohmann::json;

// Exit statuses of the plain commands; exitStatusOf maps a result to them.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Global options and the arguments of the single commands. chip, names, assignments, file and
// command are shared by all commands, and whichever command was given fills them.
struct Options {
  std::string config;
  std::string layout;
  std::string board;
  int tcpPort = 0;
  int udpPort = 0;
  std::string link;
  // Defaults used when --timeout and --retries are not given; unlike the board and ports, these
  // are always passed to the session.
  int timeoutMs = 1000;
  int retries = 3;
  std::string verbosity = "warnings";  // a level's name or number (session/SessionLog.h)
  bool json = false;
  bool noVerify = false;
  std::string setup;  // --setup or FEI4_SETUP; empty: none

  std::string chip;
  std::vector<std::string> names;
  std::vector<std::string> assignments;
  std::string file;
  std::string command;
};

// Prints upper-case hexadecimal with 0x, padded with zeros to at least digits: (0x2007, 4) gives
// 0x2007 and (5, 2) gives 0x05. setw only pads, so a wider value is printed whole.
std::string hexText(unsigned value, int digits) {
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << std::setw(digits) << std::setfill('0') << value;
  return text.str();
}

json chipJson(const ChipRef& chip) {
  return {{"module", chip.module}, {"chip", chip.chipId}, {"channel", chip.channel}};
}

// A usage failure is status 2, any other failure 1, and success 0.
int exitStatusOf(const Result& result) {
  if (result.ok) return kExitOk;
  return result.failure == fei4::Failure::kUsage ? kExitUsage : kExitFailed;
}

// Prints what failed (standard error, and in the JSON document) and gives
// the exit status.
int finish(const Options& options, json document, const Result& result) {
  // document is a copy, so the caller's literal is extended here; ok and, on failure, error are
  // added last.
  document["ok"] = result.ok;
  if (!result.ok) {
    document["error"] = result.message;
    std::cerr << "fei4ctl: " << result.message << std::endl;
  }
  // In text mode the command has already printed its own lines; only the error line on standard
  // error comes from here.
  if (options.json) std::cout << document.dump(2) << std::endl;
  return exitStatusOf(result);
}

// Board, ports and link are set only when counted on the command line, so unset ones are left for
// the config file or the session's defaults. Config and layout paths, timeout, retries, verbosity
// and verification are always passed.
fei4::SessionSettings settingsOf(const Options& options, const CLI::App& app) {
  fei4::SessionSettings settings;
  settings.configFile = options.config;
  settings.layoutFile = options.layout;
  if (app.count("--board") > 0) settings.board = options.board;
  if (app.count("--tcp-port") > 0) settings.tcpPort = options.tcpPort;
  if (app.count("--udp-port") > 0) settings.udpPort = options.udpPort;
  fei4::LinkKind link{};
  // An unknown link name is refused at parse time by the IsMember check; a failing linkOfName
  // leaves settings.link as it was.
  if (app.count("--link") > 0 && fei4::linkOfName(options.link, link)) settings.link = link;
  settings.timeoutMs = options.timeoutMs;
  settings.retries = options.retries;
  // Checked when the command line was read.
  fei4::parseVerbosity(options.verbosity, settings.verbosity);
  settings.verify = !options.noVerify;
  return settings;
}

json boardJson(const Session& session) {
  return {{"address", session.boardAddress()},
          {"name", session.boardName()},
          {"tcp_port", session.tcpPort()},
          {"udp_port", session.udpPort()},
          {"link", fei4::linkName(session.link())}};
}

// Every chip the bringup reports is listed, ready or not, with one text line each; the exit status
// comes from the overall result.
int runBringup(Session& session, const Options& options) {
  std::vector<fei4::ChipBringup> chips;
  const Result result = session.bringup(chips);
  json list = json::array();
  for (const fei4::ChipBringup& state : chips) {
    json entry = chipJson(state.chip);
    entry["ready"] = state.ready;
    if (!state.ready) entry["error"] = state.message;
    list.push_back(entry);
    if (!options.json) {
      std::cout << "module " << state.chip.module << " chip " << state.chip.chipId << " channel "
                << state.chip.channel << ": " << (state.ready ? "ready" : "not ready: " + state.message)
                << std::endl;
    }
  }
  return finish(options, {{"command", "bringup"}, {"board", boardJson(session)}, {"chips", list}}, result);
}

std::string valueText(const fei4::NamedValue& value) {
  // Hex digits are the field width rounded up to whole nibbles: a 10-bit field gets 3 and a 1-bit
  // field gets 1. A whole register, which has no field, gets 4, so 8199 shows as 8199 (0x2007).
  const int digits = value.field ? (value.field->width + 3) / 4 : 4;
  return value.name + " = " + std::to_string(value.value) + " (" + hexText(value.value, digits) + ")";
}

json valueJson(const fei4::NamedValue& value) {
  json entry = {{"name", value.name}, {"register", value.address}, {"value", value.value}};
  // The field key is added only for a name that resolved to a field rather than a whole register.
  if (value.field) entry["field"] = std::string(value.field->name);
  return entry;
}

// Resolves the chip argument; on failure the result says why.
Result chipOf(Session& session, const Options& options, ChipRef& chip) {
  // The session is loaded before the chip is looked up; a failed load is returned without a
  // lookup.
  if (Result loaded = session.load(); !loaded) return loaded;
  return session.findChip(options.chip, chip);
}

int runRead(Session& session, const Options& options) {
  json document = {{"command", "read"}, {"chip", options.chip}};
  ChipRef chip;
  std::vector<fei4::NamedValue> values(options.names.size());
  Result result = chipOf(session, options, chip);
  // Every name is resolved before the first read, so a bad name reads nothing.
  for (std::size_t i = 0; result && i < values.size(); ++i)
    result = session.resolveName(options.names[i], values[i]);
  json list = json::array();
  // Reads stop at the first failure; the list keeps the values read before it.
  for (std::size_t i = 0; result && i < values.size(); ++i) {
    result = session.read(chip, values[i]);
    if (!result) break;
    list.push_back(valueJson(values[i]));
    if (!options.json) std::cout << valueText(values[i]) << std::endl;
  }
  document["values"] = list;
  return finish(options, document, result);
}

// "NAME=VALUE" with a decimal or 0x-hexadecimal value.
Result assignmentOf(Session& session, const std::string& text, fei4::NamedValue& target) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) return Result::usage("'" + text + "' is not NAME=VALUE");
  if (Result named = session.resolveName(text.substr(0, equals), target); !named) return named;
  const std::string number = text.substr(equals + 1);
  unsigned long value = 0;
  // The value is narrowed to unsigned here; runWrite then checks it against the field's width with
  // checkFits before anything is sent.
  if (!fei4::parseNumber(number, value))
    return Result::usage("value '" + number + "' in '" + text + "' is not a number");
  target.value = static_cast<unsigned>(value);
  return Result::success();
}

// After a change to the chip succeeded: the setup folder, when there is
// one, stores the chip as it now is.
Result storeChange(Session& session, const Options& options, const ChipRef& chip, bool pixels,
                   const std::string& reason) {
  // Without a setup folder nothing is stored, and the change counts as done.
  if (options.setup.empty()) return Result::success();
  return fei4::storeChip(session, options.setup, chip, pixels, reason);
}

int runWrite(Session& session, const Options& options) {
  json document = {{"command", "write"}, {"chip", options.chip}};
  ChipRef chip;
  std::vector<fei4::NamedValue> values(options.assignments.size());
  Result result = chipOf(session, options, chip);
  // Every assignment is checked before the first one is sent.
  for (std::size_t i = 0; result && i < values.size(); ++i) {
    result = assignmentOf(session, options.assignments[i], values[i]);
    if (result) result = session.checkFits(values[i]);
  }
  json list = json::array();
  // Writes go in the order given and stop at the first failure; registers written before it keep
  // their new values and are the ones listed.
  for (std::size_t i = 0; result && i < values.size(); ++i) {
    result = session.write(chip, values[i]);
    if (!result) break;
    list.push_back(valueJson(values[i]));
    if (!options.json) std::cout << valueText(values[i]) << " written" << std::endl;
  }
  document["values"] = list;
  // The setup folder is updated only after every write succeeded, with registers only (pixels
  // false) and the reason write.
  if (result) result = storeChange(session, options, chip, false, "write");
  return finish(options, document, result);
}

// Reads all global registers at once, then decodes them with the session's field table.
int runDump(Session& session, const Options& options) {
  json document = {{"command", "dump"}, {"chip", options.chip}};
  ChipRef chip;
  fei4::RegisterImage registers{};
  Result result = chipOf(session, options, chip);
  if (result) result = session.dump(chip, registers);
  if (result) {
    json list = json::array();
    // One entry per register address, each with the setting fields that live at that address.
    for (int address = 0; address < fei4::kGlobalRegisterCount; ++address) {
      const unsigned value = registers[static_cast<std::size_t>(address)];
      json fields = json::object();
      std::string line;
      for (const fei4::RegisterField& field : fei4::sessionFields()) {
        // Fields at another address, or fields that are not settings, are left out of this
        // register's line.
        if (field.address != address || !fei4::isSetting(field)) continue;
        const std::string name(field.name);
        const unsigned fieldValue = fei4::readField(field, registers);
        fields[name] = fieldValue;
        // Masks and strobes read best bit by bit.
        const std::string shown =
            field.mask ? hexText(fieldValue, (field.width + 3) / 4) : std::to_string(fieldValue);
        line += "  " + name + "=" + shown;
      }
      list.push_back({{"register", address}, {"value", value}, {"fields", fields}});
      if (!options.json) {
        // Each text line has the address right-aligned in two columns, the register in four hex
        // digits, then the NAME=value pairs.
        std::cout << std::setw(2) << std::setfill(' ') << address << "  " << hexText(value, 4) << line
                  << std::endl;
      }
    }
    document["registers"] = list;
  }
  return finish(options, document, result);
}

// One function serves load and save, chosen by load. Only load changes the chip, so only it
// updates the setup folder, with the reason load followed by the file name.
int runLoadSave(Session& session, const Options& options, bool load) {
  json document = {{"command", load ? "load" : "save"}, {"chip", options.chip}, {"file", options.file}};
  ChipRef chip;
  Result result = chipOf(session, options, chip);
  if (result)
    result = load ? session.loadChipConfig(chip, options.file) : session.saveChipConfig(chip, options.file);
  if (result && load) result = storeChange(session, options, chip, false, "load " + options.file);
  if (result && !options.json) {
    std::cout << (load ? "loaded " : "saved chip ")
              << (load ? options.file + " into chip " + fei4::chipName(chip)
                       : fei4::chipName(chip) + " to " + options.file)
              << std::endl;
  }
  return finish(options, document, result);
}

int runSend(Session& session, const Options& options) {
  json document = {{"command", "send"}, {"chip", options.chip}, {"chip_command", options.command}};
  ChipRef chip;
  fei4::ChipCommand command{};
  int width = 0;
  // The command text is parsed before the session is loaded, so a bad command text fails before
  // any session work; width is passed on to send together with the command.
  Result result = fei4::chipCommandOf(options.command, true, command, width);
  if (result) result = chipOf(session, options, chip);
  if (result) result = session.send(chip, command, width);
  if (result && !options.json)
    std::cout << "sent " << options.command << " to chip " << fei4::chipName(chip) << std::endl;
  return finish(options, document, result);
}

int runStatus(Session& session, const Options& options) {
  fei4::BoardStatus status;
  const Result result = session.status(status);
  json channels = json::array();
  if (result) {
    for (const ChipRef& chip : session.chips()) {
      // Bit N of each register belongs to channel N: readiness 0x05 marks channels 0 and 2 ready.
      const bool ready = (status.readiness >> chip.channel) & 1u;
      const bool enabled = (status.chipMask >> chip.channel) & 1u;
      json entry = chipJson(chip);
      entry["ready"] = ready;
      entry["enabled"] = enabled;
      channels.push_back(entry);
      if (!options.json) {
        std::cout << "channel " << chip.channel << " (module " << chip.module << " chip " << chip.chipId
                  << "): " << (enabled ? "enabled" : "masked") << ", " << (ready ? "ready" : "not ready")
                  << std::endl;
      }
    }
    if (!options.json) {
      std::cout << "readiness " << hexText(status.readiness, 2) << ", chip mask "
                << hexText(status.chipMask, 2) << " (" << session.linkEndpoint() << ")" << std::endl;
    }
  }
  // The document is built even when status failed; channels is then empty.
  json document = {{"command", "status"},
                   {"board", boardJson(session)},
                   {"readiness", status.readiness},
                   {"chip_mask", status.chipMask},
                   {"channels", channels}};
  return finish(options, document, result);
}

void addGlobalOptions(CLI::App& app, Options& options) {
  app.add_option("-c,--config", options.config,
                 "operation parameter file (IP_Address:, TCP_Port:, UDP_Port:, "
                 "Firmware_Type:); the command line wins")
      ->type_name("FILE");
  app.add_option("-l,--layout", options.layout, "system configuration file (default: module 1 with chip 0)")
      ->type_name("FILE");
  app.add_option("--board", options.board, "the board's IPv4 address or host name (default 127.0.0.1)")
      ->type_name("ADDRESS");
  app.add_option("--tcp-port", options.tcpPort, "command link port (default 24)")->type_name("N");
  app.add_option("--udp-port", options.udpPort, "register link port (default 4660)")->type_name("N");
  app.add_option("--link", options.link,
                 "command: TCP command link; register: UDP register link (default: register when "
                 "Firmware_Type is 2, else command)")
      ->check(CLI::IsMember(fei4::linkNames()))
      ->type_name("LINK");
  app.add_option("--timeout", options.timeoutMs, "reply time-out on both links, ms, 1-3600000 (default 1000); bounds each connect too")
      ->type_name("MS");
  app.add_option("--retries", options.retries, "resends of a request whose reply did not come, 0-100 (default 3)")
      ->type_name("N");
  app.add_option("-v,--verbosity", options.verbosity,
                 "library messages up to this level, by name or number: " + fei4::verbosityNames() +
                     " (default warnings)")
      ->check(CLI::Validator(
          [](std::string& text) {
            int level = 0;
            return fei4::parseVerbosity(text, level) ? std::string()
                                                     : "'" + text + "' is not a level (" + fei4::verbosityNames() +
                                                           ", or a number)";
          },
          "", "LEVEL"))
      ->type_name("LEVEL");
  app.add_flag("--json", options.json, "one JSON document per command on standard output");
  app.add_flag("--no-verify", options.noVerify,
               "do not read back what a command changed on a chip (by default registers and pixel latches are "
               "read back and compared, and a difference fails the command)");
  // When --setup is absent from the command line, CLI11 takes the value from FEI4_SETUP.
  app.add_option("--setup", options.setup,
                 "setup folder (fei4ctl setup init makes one): its board and layout, its chips' configuration "
                 "written before a scan and kept up to date by the commands that change a chip")
      ->envname("FEI4_SETUP")
      ->type_name("DIR");
  // As in most tools, an option given twice takes its last value.
  for (CLI::Option* option : app.get_options()) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// A command with its help example; all but status name a chip first.
CLI::App* addCommand(CLI::App& app, const char* name, const char* description, const char* example,
                     std::string* chip = nullptr) {
  CLI::App* command = app.add_subcommand(name, description);
  command->footer(std::string("Example:\n  ") + example);
  // The CHIP positional is required, so these commands never reach the session without a chip
  // text.
  if (chip) command->add_option("CHIP", *chip, "chip number or MODULE:CHIP")->required();
  return command;
}

// ---- The pixel and trigger data path: pixels, trigger, inject ----

struct DataPathOptions {
  // Holds the one or more files of pixels load and the single file of pixels save; save's
  // expected(1) keeps it to one.
  std::vector<std::string> files;
  std::string pattern;
  std::string injection;
  int pulserDac = 500;
  double charge = 0;  // electrons; 0: not given
  int count = 1;
};

// Pointers to the subcommands, kept so that after parsing, parsed() tells which of them was given.
struct DataPathCommands {
  CLI::App* pixelsLoad = nullptr;
  CLI::App* pixelsSave = nullptr;
  CLI::App* pixelsMask = nullptr;
  CLI::App* trigger = nullptr;
  CLI::App* inject = nullptr;
};

json hitJson(const fei4::DataHit& hit) {
  return {{"column", hit.column}, {"row", hit.row}, {"tot", hit.tot}, {"lv1id", hit.lv1id}, {"bcid", hit.bcid}};
}

// The read-out's counts; its hits went out one by one as they came.
json readoutJson(const fei4::TriggerReadout& readout) {
  return {{"hit_count", readout.hitCount},
          {"expected_headers", readout.expectedHeaders},
          {"data_headers", readout.dataHeaders},
          {"records", readout.records},
          {"service_records", readout.serviceRecords},
          {"complete", readout.complete},
          {"end", readout.end}};
}

// Prints each hit as it arrives: a table row, or with --json one JSON line
// per hit, so that an interrupted or long read-out shows what came and
// nothing is held until its end.
void streamHits(const Options& options, fei4::TriggerReadout& readout) {
  // first lives in the lambda through a mutable init-capture, so the column header is printed once
  // per read-out, before the first hit. options is captured by reference and must outlive the
  // read-out.
  readout.onHit = [&options, first = true](const fei4::DataHit& hit) mutable {
    if (options.json) {
      std::cout << json{{"hit", hitJson(hit)}}.dump() << std::endl;
      return;
    }
    if (first) std::cout << "column  row  tot  lv1id  bcid" << std::endl;
    first = false;
    std::cout << std::setfill(' ') << std::setw(6) << hit.column << std::setw(5) << hit.row << std::setw(5) << hit.tot
              << std::setw(7) << hit.lv1id << std::setw(6) << hit.bcid << std::endl;
  };
}

void printReadout(const fei4::TriggerReadout& readout) {
  std::cout << readout.hitCount << " hits, " << readout.records << " records (" << readout.dataHeaders << " of "
            << readout.expectedHeaders << " data headers, " << readout.serviceRecords << " service records), "
            << readout.end << std::endl;
}

// The hits and the summary, as text or in the JSON document.
int finishReadout(const Options& options, json document, const fei4::TriggerReadout& readout,
                  const Result& result) {
  // The read-out's counts are added only when its end text was set; otherwise only the command
  // fields and the result go out.
  if (!readout.end.empty()) {
    document["readout"] = readoutJson(readout);
    if (!options.json) printReadout(readout);
  }
  return finish(options, document, result);
}

int runPixels(Session& session, const Options& options, const DataPathOptions& data, const DataPathCommands& commands) {
  ChipRef chip;
  Result result = chipOf(session, options, chip);
  // The chip is resolved once for all three pixels subcommands, and each branch goes on only while
  // result is a success.
  if (commands.pixelsLoad->parsed()) {
    if (result) result = session.loadPixelFiles(chip, data.files);
    if (result) result = storeChange(session, options, chip, true, "pixels load");
    if (result && !options.json) std::cout << "loaded pixel configuration into chip " << fei4::chipName(chip) << std::endl;
    return finish(options, {{"command", "pixels load"}, {"chip", options.chip}, {"files", data.files}}, result);
  }
  if (commands.pixelsSave->parsed()) {
    bool fromChip = false;
    // front() is save's only FILE, as its option expects exactly one. fromChip tells whether the
    // data came back from the chip or from the session's image.
    if (result) result = session.savePixelFile(chip, data.files.front(), fromChip);
    const char* source = fromChip ? "read back from the chip" : "the session's image";
    if (result && !options.json)
      std::cout << "saved the pixel configuration of chip " << fei4::chipName(chip) << " to " << data.files.front()
                << " (" << source << ")" << std::endl;
    json document = {{"command", "pixels save"}, {"chip", options.chip}, {"file", data.files.front()}};
    document["source"] = fromChip ? "chip" : "image";
    return finish(options, document, result);
  }
  // Reached for pixels mask, the only one left; enabled receives how many pixels the pattern
  // enabled.
  int enabled = 0;
  if (result) result = session.maskPixels(chip, data.pattern, enabled);
  if (result) result = storeChange(session, options, chip, true, "pixels mask " + data.pattern);
  if (result && !options.json)
    std::cout << "chip " << fei4::chipName(chip) << ": " << enabled << " pixels enabled (" << data.pattern << ")"
              << std::endl;
  return finish(options,
                {{"command", "pixels mask"}, {"chip", options.chip}, {"pattern", data.pattern}, {"enabled", enabled}},
                result);
}

int runTrigger(Session& session, const Options& options, const DataPathOptions& data) {
  ChipRef chip;
  fei4::TriggerReadout readout;
  // The hit printer is attached before the trigger, so hits appear as they arrive.
  streamHits(options, readout);
  Result result = chipOf(session, options, chip);
  if (result) result = session.trigger(chip, data.count, readout);
  return finishReadout(options, {{"command", "trigger"}, {"chip", options.chip}, {"count", data.count}}, readout,
                       result);
}

// The pulser DAC of an analog injection: --pulser-dac, or the value nearest
// to --charge electrons.
Result pulserDacOf(const DataPathOptions& data, int& pulserDac) {
  pulserDac = data.pulserDac;
  // A charge of 0 means --charge was not given, so --pulser-dac (default 500) is used.
  if (data.charge == 0) return Result::success();
  // A negative or NaN charge, or one whose pulser value exceeds 0xFFFF, is refused as bad usage.
  if (!(data.charge > 0) || fei4::pulserDacOfCharge(data.charge) > 0xFFFF)
    return Result::usage("charge " + std::to_string(data.charge) + " is not a positive number of electrons");
  pulserDac = static_cast<int>(fei4::pulserDacOfCharge(data.charge));
  return Result::success();
}

int runInject(Session& session, const Options& options, const DataPathOptions& data) {
  ChipRef chip;
  fei4::TriggerReadout readout;
  streamHits(options, readout);
  // KIND is limited to digital and analog by its option check.
  const bool digital = data.injection == "digital";
  int pulserDac = 0;
  // The pulser value is worked out before the session is loaded, so a bad charge costs no board
  // work.
  Result result = pulserDacOf(data, pulserDac);
  if (result) result = chipOf(session, options, chip);
  if (result)
    result = session.inject(chip, digital ? fei4::Injection::kDigital : fei4::Injection::kAnalog, pulserDac,
                            data.count, readout);
  json document = {{"command", "inject"}, {"chip", options.chip}, {"injection", data.injection}, {"count", data.count}};
  // Digital injection uses no pulser, so pulser_dac appears only for analog, and charge only when
  // it was given.
  if (!digital) document["pulser_dac"] = pulserDac;
  if (!digital && data.charge != 0) document["charge"] = data.charge;
  return finishReadout(options, document, readout, result);
}

DataPathCommands addDataPathCommands(CLI::App& app, Options& options, DataPathOptions& data) {
  DataPathCommands commands;
  CLI::App* pixels = app.add_subcommand("pixels", "the pixel latches of a chip (needs the command link)");
  // pixels needs exactly one of load, save and mask.
  pixels->require_subcommand(1);
  pixels->footer("Example:\n  fei4ctl pixels load 0 chip0.pixels");
  commands.pixelsLoad =
      addCommand(*pixels, "load",
                 "read pixel configuration files one over the other and write the pixels to the chip; a file "
                 "with an error writes nothing",
                 "fei4ctl pixels load 0 base.pixels tuned.pixels", &options.chip);
  commands.pixelsLoad->add_option("FILE", data.files, "pixel configuration file")->required();
  commands.pixelsSave =
      addCommand(*pixels, "save",
                 "write a chip's pixel configuration to a file, read back from the chip (else the session's "
                 "image; the output says which)",
                 "fei4ctl pixels save 0 chip0.pixels", &options.chip);
  commands.pixelsSave->add_option("FILE", data.files, "pixel configuration file to write")->required()->expected(1);
  commands.pixelsMask = addCommand(*pixels, "mask",
                                   "set the Enable latch by pattern and write it: all, none, every:N, dc:D, "
                                   "cols:A-B, rows:A-B; the other latches keep what the chip holds",
                                   "fei4ctl pixels mask 0 every:8", &options.chip);
  commands.pixelsMask->add_option("PATTERN", data.pattern, "all|none|every:N|dc:D|cols:A-B|rows:A-B")->required();
  commands.trigger = addCommand(app, "trigger",
                                "send level-1 triggers and print the hits they read out as they arrive, ToT in 25 ns "
                                "units (with --json: a line {\"hit\": ...} per hit, then the document with the "
                                "counts; needs the command link)",
                                "fei4ctl trigger 0 --count 4", &options.chip);
  commands.trigger->add_option("--count", data.count, "triggers (default 1)")->type_name("N");
  commands.inject = addCommand(app, "inject",
                               "inject every enabled pixel (digital: the Enable latch decides; analog: the "
                               "pulser's charge into the pixels' capacitors), trigger and print the hits as they "
                               "arrive, with their ToT in 25 ns units (with --json: a line {\"hit\": ...} per hit, "
                               "then the document with the counts; needs the command link)",
                               "fei4ctl inject 0 analog --pulser-dac 400 --count 3", &options.chip);
  commands.inject->add_option("KIND", data.injection, "digital|analog")
      ->required()
      ->check(CLI::IsMember({"digital", "analog"}));
  CLI::Option* pulserDac =
      commands.inject->add_option("--pulser-dac", data.pulserDac, "PlsrDAC of an analog injection (default 500)")
          ->type_name("DAC");
  commands.inject
      ->add_option("--charge", data.charge,
                   "charge of an analog injection in electrons, instead of --pulser-dac (the nearest PlsrDAC)")
      ->type_name("E")
      ->excludes(pulserDac);
  commands.inject->add_option("--count", data.count, "injections (default 1)")->type_name("N");
  return commands;
}

// folder is init's DIR and number is restore's N; the three pointers let runSetup and main see
// which subcommand was given.
struct SetupCommands {
  CLI::App* init = nullptr;
  CLI::App* history = nullptr;
  CLI::App* restore = nullptr;
  std::string folder;
  int number = 0;
};

// Fills the caller's commands with the setup subcommands and their arguments; the copy it returns
// goes unused.
SetupCommands addSetupCommands(CLI::App& app, SetupCommands& commands) {
  CLI::App* setup = app.add_subcommand("setup", "a setup folder: the board, the layout and each chip's "
                                                "configuration, kept with their history");
  setup->require_subcommand(1);
  setup->footer("Example:\n  fei4ctl --board 127.0.0.2 --tcp-port 5024 setup init lab-setup\n"
                "  export FEI4_SETUP=lab-setup; fei4ctl scan tune-threshold");
  commands.init = setup->add_subcommand(
      "init", "create a setup folder for the board and layout the other options name, every chip at its "
              "start-up configuration");
  commands.init->add_option("DIR", commands.folder, "new or empty folder")->required();
  commands.history = setup->add_subcommand("history", "list the earlier versions kept in the --setup folder");
  commands.restore = setup->add_subcommand(
      "restore", "put back the files of a history entry (itself kept in the history); load them with a scan "
                 "or fei4ctl load");
  commands.restore->add_option("N", commands.number, "history entry number")->required();
  return commands;
}

int runSetup(Session& session, const Options& options, const SetupCommands& commands) {
  // init works without --setup: it makes the folder named by DIR from the session's board and the
  // --layout given.
  if (commands.init->parsed()) {
    const Result made = fei4::createSetupFolder(session, options.layout, commands.folder);
    if (made && !options.json)
      std::cout << "setup " << commands.folder << " created for " << session.boardName() << " ("
                << session.chips().size() << (session.chips().size() == 1 ? " chip" : " chips") << ")"
                << std::endl;
    return finish(options, {{"command", "setup init"}, {"setup", commands.folder}}, made);
  }
  // history and restore need a setup folder from --setup or FEI4_SETUP, and the folder must pass
  // its check.
  if (options.setup.empty())
    return finish(options, {{"command", "setup"}}, Result::usage("name the setup folder with --setup or FEI4_SETUP"));
  fei4::SetupFolder folder(options.setup);
  std::string error;
  if (!folder.check(error)) return finish(options, {{"command", "setup"}}, Result::usage(error));
  if (commands.history->parsed()) {
    json list = json::array();
    for (const fei4::SetupHistoryEntry& entry : folder.history()) {
      list.push_back({{"number", entry.number}, {"time", entry.time}, {"reason", entry.reason}, {"files", entry.files}});
      if (options.json) continue;
      std::cout << entry.number << "  " << entry.time << "  " << entry.reason << ":";
      for (const std::string& file : entry.files) std::cout << " " << file;
      std::cout << std::endl;
    }
    return finish(options, {{"command", "setup history"}, {"setup", options.setup}, {"entries", list}},
                  Result::success());
  }
  Result restored = Result::success();
  // A failed restore is reported as bad usage, status 2, with the folder's error text.
  if (!folder.restore(commands.number, error)) restored = Result::usage(error);
  if (restored && !options.json)
    std::cout << "setup " << options.setup << ": history entry " << commands.number << " restored" << std::endl;
  return finish(options, {{"command", "setup restore"}, {"setup", options.setup}, {"number", commands.number}},
                restored);
}

// -1 when none of the data path's commands was given.
int runDataPath(Session& session, const Options& options, const DataPathOptions& data,
                const DataPathCommands& commands) {
  if (commands.pixelsLoad->parsed() || commands.pixelsSave->parsed() || commands.pixelsMask->parsed())
    return runPixels(session, options, data, commands);
  if (commands.trigger->parsed()) return runTrigger(session, options, data);
  if (commands.inject->parsed()) return runInject(session, options, data);
  return -1;
}

}  // namespace

// Parses the command line once, builds one session from the settings and runs the single command
// that was parsed.
int main(int argc, char** argv) {
  CLI::App app{
      "fei4ctl: operate a readout board and its FE-I4B chips over the command link (TCP) or the "
      "register link (UDP)."};
  app.footer(
      "Exit status: 0 success, 1 a request failed or a chip did not answer, 2 bad usage or a bad file, "
      "130 a scan stopped by Ctrl-C.\n"
      "CHIP is the chip number of the layout, or MODULE:CHIP.\n\n"
      "Example:\n  fei4ctl --board 192.168.10.16 -l system.cfg bringup");
  // Exactly one command is required; with none, parse throws and the usage error gives status 2.
  app.require_subcommand(1);
  Options options;
  addGlobalOptions(app, options);

  CLI::App* bringup = addCommand(app, "bringup",
                                 "initialise, configure and load the start-up registers of every chip of the "
                                 "layout; exit 0 only when every chip is ready",
                                 "fei4ctl -l config/system.cfg --link register bringup");
  CLI::App* read = addCommand(app, "read", "read global registers (0-35) or FE-I4B fields from a chip",
                              "fei4ctl read 0 Vthin_AltFine 20", &options.chip);
  read->add_option("NAME", options.names, "register number or field name")->required();
  CLI::App* write =
      addCommand(app, "write", "write fields or whole registers; a field write changes only the field's bits",
                 "fei4ctl write 0 Vthin_AltFine=150 29=0x2007", &options.chip);
  write->add_option("NAME=VALUE", options.assignments, "field or register number, value decimal or 0x hex")
      ->required();
  CLI::App* dump = addCommand(app, "dump", "read all 36 global registers and decode every field",
                              "fei4ctl --json dump 0", &options.chip);
  CLI::App* load =
      addCommand(app, "load",
                 "write a chip configuration file (FieldName value per pair, ## comments); a file "
                 "with an error writes nothing",
                 "fei4ctl load 0 chip0.cfg", &options.chip);
  load->add_option("FILE", options.file, "chip configuration file")->required();
  CLI::App* save =
      addCommand(app, "save", "read a chip's registers and write them as a chip configuration file",
                 "fei4ctl save 0 chip0.cfg", &options.chip);
  save->add_option("FILE", options.file, "chip configuration file to write")->required();
  CLI::App* send =
      addCommand(app, "send",
                 "send one chip command: run, conf, reset, pulse[=WIDTH], bcr, ecr, cal (cal needs "
                 "the command link; on it bcr, ecr and cal reach every chip)",
                 "fei4ctl send 0 pulse=10", &options.chip);
  send->add_option("COMMAND", options.command, "run|conf|reset|pulse[=WIDTH]|bcr|ecr|cal")->required();
  CLI::App* status = addCommand(app, "status", "the board's readiness register and chip mask, decoded",
                                "fei4ctl --board 127.0.0.2 --link register status");
  DataPathOptions dataOptions;
  const DataPathCommands dataCommands = addDataPathCommands(app, options, dataOptions);

  fei4ctl::ScanOptions scanOptions;
  CLI::App* scan = fei4ctl::addScanCommand(app, scanOptions);
  fei4ctl::RunOptions runOptions;
  CLI::App* run = fei4ctl::addRunCommand(app, runOptions);
  SetupCommands setupCommands;
  addSetupCommands(app, setupCommands);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the help or the error. CLI11 gives 0 for --help, which stays 0, and every
    // other parse error becomes 2.
    const int code = app.exit(error);
    return code == 0 ? kExitOk : kExitUsage;
  }

  fei4::SessionSettings settings = settingsOf(options, app);
  // The folder names the board and layout; options given beside it still win.
  if (!options.setup.empty() && !setupCommands.init->parsed()) {
    if (const Result used = fei4::useSetupFolder(options.setup, settings); !used)
      return finish(options, {{"setup", options.setup}}, used);
    // Config and layout given on the command line are put back over what the folder set.
    if (!options.config.empty()) settings.configFile = options.config;
    if (!options.layout.empty()) settings.layoutFile = options.layout;
  }
  // A scan stores into the setup folder, except under setup init.
  scanOptions.setup = setupCommands.init->parsed() ? "" : options.setup;
  // Library log lines go to standard error whatever their level, so standard output carries only
  // results and JSON.
  Session session(settings, [](int, const std::string& line) { std::cerr << line << std::endl; });
  // setup commands come first, so init runs with no setup folder applied.
  if (setupCommands.init->parsed() || setupCommands.history->parsed() || setupCommands.restore->parsed())
    return runSetup(session, options, setupCommands);
  if (bringup->parsed()) return runBringup(session, options);
  if (read->parsed()) return runRead(session, options);
  if (write->parsed()) return runWrite(session, options);
  if (dump->parsed()) return runDump(session, options);
  if (load->parsed()) return runLoadSave(session, options, true);
  if (save->parsed()) return runLoadSave(session, options, false);
  if (send->parsed()) return runSend(session, options);
  if (status->parsed()) return runStatus(session, options);
  if (scan->parsed()) return fei4ctl::runScanCommand(session, scanOptions);
  if (run->parsed()) {
    // The run command has no --json of its own; the global flag is handed over here.
    runOptions.json = options.json;
    return fei4ctl::runRunCommand(session, runOptions);
  }
  if (const int exitStatus = runDataPath(session, options, dataOptions, dataCommands); exitStatus >= 0)
    return exitStatus;
  // Reached only when no branch above ran. Since one command is required and pixels needs one of
  // its own, a normal parse always ends above.
  return kExitUsage;
}
