/*
 * Turns the row table of global register fields into RegisterField records once, merging each P
 * row into the field above it, and serves lookups by name or alias with ASCII case folded.
 * fieldValue and setFieldValue move a value between a field and a register array. Parts are taken
 * from least to most significant value bits, and reversed fields mirror the whole value across the
 * field width. startupRegisters writes every setting and spare start-up value into a zeroed image.
 */
#include "chip/RegisterMap.h"

#include <cctype>

namespace fei4 {

namespace {

// What a row of the table is: a field of its own, or a further part of the
// field in the row above it.
enum class RowKind { kSetting, kSpare, kView, kMorePart };
constexpr RowKind F = RowKind::kSetting;
constexpr RowKind S = RowKind::kSpare;
constexpr RowKind V = RowKind::kView;
constexpr RowKind P = RowKind::kMorePart;

// How the value sits in its bits: N normal, R reversed, M a mask (normal,
// shown in hex), RM a reversed mask.
enum class Form { N, R, M, RM };
constexpr Form N = Form::N;
constexpr Form R = Form::R;
constexpr Form M = Form::M;
constexpr Form RM = Form::RM;

// One table row. highBit and lowBit are register bit positions, highBit the larger; aliases are
// blank-separated further names. startup is the field value, before any reversal, that
// startupRegisters writes; for V rows it is never written.
struct Row {
  RowKind kind;
  std::string_view name;
  int address;
  int highBit;
  int lowBit;
  Form form;
  unsigned startup;
  std::string_view aliases;
  std::string_view note;
};

// The FE-I4B global registers 1 to 35. Positions, widths and bit orders
// agree between four independent register tables unless a note says
// otherwise. Start-up values are this system's start-up image (the words
// the controllers load at start-up, chip/StartupSequence.h), read back through
// each field; they differ from the customary defaults of other tables in
// places (Trig_Lat 5, Vthin_AltFine 130, ...) because the image is what the
// chip gets. Registers 13, 21 and 22 are not part of the image: 0.
//
// A P row is a further part of the field above it: the next more
// significant value bits.
// clang-format off
constexpr Row kRows[] = {
  // kind name                 reg  hi lo form start-up  aliases  note
  {S, "Reg1Spare15_9",          1, 15,  9, N,   0, "", ""},
  {F, "SmallHitErase",          1,  8,  8, N,   0, "SME", ""},
  {F, "EventLimit",             1,  7,  0, R,   0, "", ""},

  {F, "Trig_Count",             2, 15, 12, N,   2, "TrigCnt",
      "BCs read out per trigger; 0 stands for 16 (one source)"},
  {F, "Conf_AddrEnable",        2, 11, 11, N,   1, "", "set before a pixel read-back"},
  {S, "Reg2Spare10_0",          2, 10,  0, N,   0, "", ""},

  {F, "ErrorMask0",             3, 15,  0, M,   0xFFFF, "ErrorMask_0",
      "ErrorMask bits 15:0; bit n belongs to service record n (one source). Polarity not established: "
      "one configuration comment says 1 masks the record"},
  {V, "ErrorMask",              3, 15,  0, M,   0xFFFFFFFF, "",
      "the 32-bit mask of ErrorMask0 (bits 15:0) and ErrorMask1 (bits 31:16); bit n belongs to service "
      "record n (one source); polarity not established"},
  {P, "",                       4, 15,  0, M,   0, "", ""},
  {F, "ErrorMask1",             4, 15,  0, M,   0xFFFF, "ErrorMask_1",
      "ErrorMask bits 31:16; bit n belongs to service record 16+n; polarity not established"},

  {F, "PrmpVbp_R",              5, 15,  8, R,  43, "", ""},
  {F, "BufVgOpAmp",             5,  7,  0, R, 255, "GADCVref", ""},

  {S, "Reg6Spare15_8",          6, 15,  8, N, 124, "",
      "not used by the FE-I4B (FE-I4A: DisVbn_CPPM); the start-up image writes 0x7C here"},
  {F, "PrmpVbp",                6,  7,  0, R,  43, "", "preamplifier bias; see PrmpVbpMsbEn"},

  {F, "TdacVbp",                7, 15,  8, R, 255, "", "step size of the TDAC"},
  {F, "DisVbn",                 7,  7,  0, R,  26, "", "discriminator bias"},

  {F, "Amp2Vbn",                8, 15,  8, R,  79, "", "second-stage amplifier bias"},
  {F, "Amp2VbpFol",             8,  7,  0, R,  26, "", ""},

  {S, "Reg9Spare15_8",          9, 15,  8, N,   0, "", "FE-I4A: PrmpVbp_T"},
  {F, "Amp2Vbp",                9,  7,  0, R,  85, "", ""},

  {F, "FdacVbn",               10, 15,  8, R,  50, "", "step size of the FDAC"},
  {F, "Amp2Vbpff",             10,  7,  0, R,  50, "", ""},

  {F, "PrmpVbnFol",            11, 15,  8, R, 106, "", ""},
  {F, "PrmpVbp_L",             11,  7,  0, R,  43, "", ""},

  {F, "PrmpVbpf",              12, 15,  8, R,  30, "", "preamplifier feedback current (global ToT tuning)"},
  {F, "PrmpVbnLcc",            12,  7,  0, R,   0, "", ""},

  {F, "S1",                    13, 15, 15, N,   0, "", "shift-register mode select"},
  {F, "S0",                    13, 14, 14, N,   0, "", "shift-register mode select"},
  {F, "Pixel_Strobes",         13, 13,  1, RM,  0, "PxStrobes Pixel_latch_strobe",
      "bit k strobes pixel latch k (register bit 13-k); 0 when idle"},
  {S, "Reg13Spare0",           13,  0,  0, N,   0, "", ""},

  {F, "LVDSDrvIref",           14, 15,  8, R, 171, "", ""},
  {F, "GADCCompBias",          14,  7,  0, R, 237, "GADCOpAmp", ""},

  {F, "PllIbias",              15, 15,  8, R,  88, "", ""},
  {F, "LVDSDrvVos",            15,  7,  0, R, 105, "", ""},

  {F, "TempSensIbias",         16, 15,  8, R,   0, "", ""},
  {F, "PllIcp",                16,  7,  0, R,  28, "", ""},

  {S, "Reg17Spare15_8",        17, 15,  8, N,   0, "", ""},
  {F, "PlsrIdacRamp",          17,  7,  0, R, 180, "", "injection pulser"},

  {F, "VrefDigTune",           18, 15,  8, R,   0, "", "digital regulator tune"},
  {F, "PlsrVgOpAmp",           18,  7,  0, R, 255, "", "injection pulser"},

  {F, "PlsrDacBias",           19, 15,  8, R,  96, "", ""},
  {F, "VrefAnTune",            19,  7,  0, R,   0, "", "analog regulator tune"},

  {F, "Vthin_AltCoarse",       20, 15,  8, R,   0, "", "global threshold, coarse; larger is higher"},
  {F, "Vthin_AltFine",         20,  7,  0, R, 130, "", "global threshold, fine; larger is higher"},

  {S, "Reg21Spare15_13",       21, 15, 13, N,   0, "", ""},
  {F, "HITLD_IN",              21, 12, 12, N,   0, "HitLD", ""},
  {F, "DINJ_OVERRIDE",         21, 11, 11, N,   0, "DJO", ""},
  {F, "DIGHITIN_SEL",          21, 10, 10, N,   0, "", "1 = digital injection (also written DigHitIn_Sel)"},
  {F, "PlsrDAC",               21,  9,  0, R,   0, "", "injection amplitude"},

  {S, "Reg22Spare15_10",       22, 15, 10, N,   0, "", ""},
  {F, "Colpr_Mode",            22,  9,  8, R,   0, "",
      "double columns addressed: 0 = Colpr_Addr only, 3 = all; 1 and 2 = every 4th and 8th (one source)"},
  {F, "Colpr_Addr",            22,  7,  2, R,   0, "", "double column 0..39"},
  {S, "Reg22Spare1_0",         22,  1,  0, N,   0, "", ""},

  {F, "DisableColCnfg0",       23, 15,  0, M,   0, "DisableColumnCnfg0",
      "bit n disables double column n. Bit order disputed (another table stores the 40 bits as one "
      "reversed field); the natural order, the only one with per-bit labels, is used"},
  {F, "DisableColCnfg1",       24, 15,  0, M,   0, "DisableColumnCnfg1",
      "bit n disables double column 16+n; bit order disputed, natural order used"},

  {F, "Trig_Lat",              25, 15,  8, N,   5, "TrigLat", "trigger latency"},
  {F, "DisableColCnfg2",       25,  7,  0, M,   0, "DisableColumnCnfg2",
      "bit n disables double column 32+n; bit order disputed, natural order used"},

  {F, "CMDcnt",                26, 15,  3, N,   9, "",
      "14 bits: register 26 bits 15:3 hold bits 12:0, register 27 bit 0 holds bit 13; "
      "timing of the calibration pulse"},
  {P, "",                      27,  0,  0, N,   0, "", ""},
  {V, "CalPulseDelay",         26, 15, 11, N,   0, "", "CMDcnt bits 12:8 (this split from one source only)"},
  {V, "CalPulseWidth",         26, 10,  3, N,   9, "", "CMDcnt bits 7:0 (this split from one source only)"},
  {F, "StopModeCnfg",          26,  2,  2, N,   0, "", ""},
  {F, "HitDiscCnfg",           26,  1,  0, N,   0, "", "ToT coding of small hits"},

  {F, "EN_PLL",                27, 15, 15, N,   1, "PLL_Enable", ""},
  {F, "Efuse_Sense",           27, 14, 14, N,   0, "EFS", "acts on GlobalPulse"},
  {F, "StopClkPulse",          27, 13, 13, N,   0, "Stop_Clk", "acts on GlobalPulse"},
  {F, "ReadErrorReq",          27, 12, 12, N,   0, "",
      "with a GlobalPulse, service records are emitted (one source)"},
  {S, "Reg27Spare11",          27, 11, 11, N,   0, "", "FE-I4A: ReadSkipped"},
  {F, "GADCStart",             27, 10, 10, N,   0, "GADC_En", ""},
  {F, "SR_Read",               27,  9,  9, N,   0, "SRRead ShiftReadBack",
      "shift-register bits shifted out by WrFrontEnd are sent as records"},
  {S, "Reg27Spare8_6",         27,  8,  6, N,   0, "", ""},
  {F, "GateHitOr",             27,  5,  5, N,   0, "HitOr", "self-trigger from HitOr (one source)"},
  {F, "CalEn",                 27,  4,  4, N,   0, "DIG_INJ", "exact function not established"},
  {F, "SR_Clr",                27,  3,  3, N,   0, "", "acts on GlobalPulse"},
  {F, "Latch_En",              27,  2,  2, N,   0, "Latch_Enable",
      "GlobalPulse copies the shift register into the strobed latches"},
  {F, "SR_Clock",              27,  1,  1, N,   0, "FE_clk_pulse", "GlobalPulse clocks the shift register"},

  {F, "LVDSDrvSet06",          28, 15, 15, N,   1, "", ""},
  {S, "Reg28Spare14_10",       28, 14, 10, N,   0, "", ""},
  {F, "EN_40M",                28,  9,  9, N,   1, "", ""},
  {F, "EN_80M",                28,  8,  8, N,   0, "", ""},
  {F, "CLK1_S0",               28,  7,  7, N,   0, "", ""},
  {V, "CLK1",                  28,  7,  5, R,   0, "",
      "CLK1_S0..S2 as one reversed 3-bit value (one source)"},
  {F, "CLK1_S1",               28,  6,  6, N,   0, "", ""},
  {F, "CLK1_S2",               28,  5,  5, N,   0, "", ""},
  {F, "CLK0_S0",               28,  4,  4, N,   0, "", ""},
  {V, "CLK0",                  28,  4,  2, R,   4, "",
      "CLK0_S0..S2 as one reversed 3-bit value (one source)"},
  {F, "CLK0_S1",               28,  3,  3, N,   0, "", ""},
  {F, "CLK0_S2",               28,  2,  2, N,   1, "", ""},
  {F, "EN_160M",               28,  1,  1, N,   1, "", ""},
  {F, "EN_320M",               28,  0,  0, N,   0, "", ""},

  {S, "Reg29Spare15_14",       29, 15, 14, N,   0, "", ""},
  {F, "No8b10b",               29, 13, 13, N,   1, "", "1 = output records without 8b10b encoding"},
  {F, "Clk2OutCnfg",           29, 12, 12, N,   0, "", ""},
  {F, "EmptyRecordCnfg",       29, 11,  4, N,   0, "", ""},
  {S, "Reg29Spare3",           29,  3,  3, N,   0, "", ""},
  {F, "LVDSDrvEn",             29,  2,  2, N,   1, "", ""},
  {F, "LVDSDrvSet30",          29,  1,  1, N,   1, "", ""},
  {F, "LVDSDrvSet12",          29,  0,  0, N,   1, "", ""},

  {F, "TempSensDiodeSel",      30, 15, 14, R,   0, "",
      "reversed in three tables, stored as is in a fourth: reversed is used"},
  {F, "TempSensDisable",       30, 13, 13, N,   0, "", ""},
  {F, "MonleakRange",          30, 12, 12, N,   0, "IleakRange", ""},
  {S, "Reg30Spare11_0",        30, 11,  0, N,   0, "", ""},

  {F, "PlsrRiseUpTau",         31, 15, 13, N,   7, "", ""},
  {F, "PlsrPwr",               31, 12, 12, N,   1, "", ""},
  {F, "PlsrDelay",             31, 11,  6, R,   2, "", "fine delay of the injection"},
  {F, "ExtDigCalSW",           31,  5,  5, N,   0, "", ""},
  {F, "ExtAnaCalSW",           31,  4,  4, N,   0, "", ""},
  {S, "Reg31Spare3",           31,  3,  3, N,   0, "", ""},
  {F, "GADCSel",               31,  2,  0, N,   0, "", ""},

  {F, "SELB0",                 32, 15,  0, M,   0, "",
      "SELB bits 15:0, bit n for double column n; bit order not settled, natural order used"},
  {F, "SELB1",                 33, 15,  0, M,   0, "",
      "SELB bits 31:16, bit n for double column 16+n; bit order not settled, natural order used"},
  {F, "SELB2",                 34, 15,  8, M,   0, "",
      "SELB bits 39:32, bit n for double column 32+n; bit order not settled, natural order used"},
  {S, "Reg34Spare7_5",         34,  7,  5, N,   0, "", ""},
  {F, "PrmpVbpMsbEn",          34,  4,  4, N,   0, "", "enables bit 7 of PrmpVbp (one source)"},
  {S, "Reg34Spare3_0",         34,  3,  0, N,  13, "",
      "not used by the FE-I4B (FE-I4A: e-fuse references); the start-up image writes 0xD here"},

  {F, "Chip_SN",               35, 15,  0, N,   0, "EFUSE", "e-fuse serial number"},
};
// clang-format on

FieldKind kindOf(RowKind kind) {
  // kMorePart falls to the default, but buildFields never passes a P row here: it appends those to
  // the field before.
  switch (kind) {
    case RowKind::kSpare:
      return FieldKind::kSpare;
    case RowKind::kView:
      return FieldKind::kView;
    default:
      return FieldKind::kSetting;
  }
}

// The width counts both end bits. Example: Pixel_Strobes, bits 13 to 1, gives width 13 at lowBit
// 1.
FieldPart partOf(const Row& row) { return {row.address, row.lowBit, row.highBit - row.lowBit + 1}; }

// RM sets both reversed and mask. The field starts with its single part, and buildFields may add
// more.
RegisterField fieldOf(const Row& row) {
  const FieldPart part = partOf(row);
  RegisterField f;
  f.name = row.name;
  f.address = part.address;
  f.lowBit = part.lowBit;
  f.width = part.width;
  f.reversed = row.form == Form::R || row.form == Form::RM;
  f.startup = row.startup;
  f.aliases = row.aliases;
  f.note = row.note;
  f.kind = kindOf(row.kind);
  f.mask = row.form == Form::M || row.form == Form::RM;
  f.parts = {part};
  return f;
}

// Table order matters. A P row joins the field built from the row just before it as its next more
// significant value bits, and the table must not start with one, since back() on an empty vector
// is undefined. Example: ErrorMask (register 3, bits 15:0) plus the P row for register 4 gives
// parts {3,0,16} and {4,0,16}, width 32; CMDcnt's 13 bits in register 26 plus register 27 bit 0
// give width 14.
std::vector<RegisterField> buildFields() {
  std::vector<RegisterField> fields;
  for (const Row& row : kRows) {
    if (row.kind == RowKind::kMorePart) {
      fields.back().parts.push_back(partOf(row));
      fields.back().width += partOf(row).width;
    } else {
      fields.push_back(fieldOf(row));
    }
  }
  return fields;
}

// Lengths must match. Letters compare through tolower on unsigned char values, so "pixel_strobes"
// finds Pixel_Strobes and bytes above 127 stay in tolower's range.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Aliases are split at single blanks. "PxStrobes Pixel_latch_strobe" is tried as PxStrobes, then
// as Pixel_latch_strobe; there find gives npos, so substr takes the rest whole and the loop ends.
// An empty alias string matches nothing.
bool hasAlias(const RegisterField& f, std::string_view name) {
  std::string_view rest = f.aliases;
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    if (sameName(rest.substr(0, blank), name)) return true;
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  return false;
}

// Example: width 5 gives 0x1F. The 64-bit shift keeps width 32, as for ErrorMask, well defined.
unsigned long long lowMask(int width) { return (1ull << width) - 1; }

// Value bit i goes to bit width-1-i.
unsigned long long reverseBits(unsigned long long value, int width) {
  unsigned long long reversed = 0;
  // Example: value 1 in width 10 becomes 512, and value 6 (110) in width 3 becomes 3 (011).
  for (int i = 0; i < width; ++i) {
    if ((value >> i) & 1u) reversed |= 1ull << (width - 1 - i);
  }
  return reversed;
}

}  // namespace

// Built on the first call; the language makes this initialization happen once even if first calls
// race, and the returned references stay valid for the rest of the program.
const std::vector<RegisterField>& registerFields() {
  static const std::vector<RegisterField> fields = buildFields();
  return fields;
}

// A linear scan in table order that returns the first field whose name or any alias matches. A
// view and the fields it overlaps are separate entries with their own names. An empty name gives
// null at once.
const RegisterField* findRegisterField(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const RegisterField& f : registerFields()) {
    if (sameName(f.name, name) || hasAlias(f, name)) return &f;
  }
  return nullptr;
}

// Each part's bits are shifted to sit after the parts before it, then a reversed field is mirrored
// over its full width. Example: PlsrDAC (register 21, bits 9:0, reversed) with only register bit 0
// set stores 1, which reverses to 512. For CLK0 (bits 4:2, reversed), the start-up word has only
// bit 2 set: stored 1, value 4, matching that view's start-up value.
unsigned fieldValue(const RegisterField& f, const unsigned* registers) {
  unsigned long long stored = 0;
  int shift = 0;
  for (const FieldPart& part : f.parts) {
    stored |= ((registers[part.address] >> part.lowBit) & lowMask(part.width)) << shift;
    shift += part.width;
  }
  return static_cast<unsigned>(f.reversed ? reverseBits(stored, f.width) : stored);
}

// The value is first cut to the field width, so a value too large wraps silently (Colpr_Addr, 6
// bits, given 70 stores 6); fieldFits is the check for that. Only each part's bits are replaced,
// so other fields in the same register keep theirs. Example: Pixel_Strobes given 1 << 0 sets
// register 13 bit 13. registers needs an entry for every address of the field's parts.
void setFieldValue(const RegisterField& f, unsigned* registers, unsigned value) {
  const unsigned long long kept = value & lowMask(f.width);
  const unsigned long long stored = f.reversed ? reverseBits(kept, f.width) : kept;
  int shift = 0;
  for (const FieldPart& part : f.parts) {
    const unsigned long long bits = lowMask(part.width) << part.lowBit;
    const unsigned long long partValue = ((stored >> shift) & lowMask(part.width)) << part.lowBit;
    registers[part.address] = static_cast<unsigned>((registers[part.address] & ~bits) | partValue);
    shift += part.width;
  }
}

// True for any value up to the all-ones word of the field's width. Example: Colpr_Mode (2 bits)
// fits 0 to 3.
bool fieldFits(const RegisterField& f, unsigned long long value) { return value <= fieldMaximum(f); }

unsigned fieldMaximum(const RegisterField& f) { return static_cast<unsigned>(lowMask(f.width)); }

// Views are skipped because the settings under them already give their bits, as CLK0_S0..S2 do for
// CLK0. Spares are written too, with their table values. The order does not matter, since each
// setFieldValue replaces only its own bits.
RegisterImage startupRegisters() {
  RegisterImage image{};
  for (const RegisterField& f : registerFields()) {
    if (f.kind != FieldKind::kView) setFieldValue(f, image.data(), f.startup);
  }
  return image;
}

}  // namespace fei4
