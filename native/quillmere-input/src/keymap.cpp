#include "quillmere_input/keymap.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quillmere_input {
namespace {

struct ScanKey {
  std::uint16_t scan;
  std::uint16_t vkey;
};

// Every mapped scan code. Navigation keys come with and without the 0xE0
// prefix; right Control and right Alt also in their one-byte forms.
constexpr ScanKey kScanToVkey[] = {
    {0x01, 53},
    {0x02, 18}, {0x03, 19}, {0x04, 20}, {0x05, 21}, {0x06, 23}, {0x07, 22}, {0x08, 26}, {0x09, 28},
    {0x0A, 25}, {0x0B, 29},
    {0x0C, 27}, {0x0D, 24}, {0x0E, 51}, {0x0F, 48},
    {0x10, 12}, {0x11, 13}, {0x12, 14}, {0x13, 15}, {0x14, 17}, {0x15, 16}, {0x16, 32}, {0x17, 34},
    {0x18, 31}, {0x19, 35},
    {0x1A, 33}, {0x1B, 30}, {0x1C, 36}, {0x1D, 59},
    {0x1E, 0}, {0x1F, 1}, {0x20, 2}, {0x21, 3}, {0x22, 5}, {0x23, 4}, {0x24, 38}, {0x25, 40}, {0x26, 37},
    {0x27, 41}, {0x28, 39}, {0x29, 50}, {0x2A, 56}, {0x2B, 42},
    {0x2C, 6}, {0x2D, 7}, {0x2E, 8}, {0x2F, 9}, {0x30, 11}, {0x31, 45}, {0x32, 46},
    {0x33, 43}, {0x34, 47}, {0x35, 44}, {0x36, 60},
    {0x38, 58}, {0x39, 49},
    {0x3B, 122}, {0x3C, 120}, {0x3D, 99}, {0x3E, 118}, {0x3F, 96}, {0x40, 97}, {0x41, 98}, {0x42, 100},
    {0x43, 101}, {0x44, 109},
    {0x47, 115}, {0x48, 126}, {0x49, 116}, {0xE047, 115}, {0xE048, 126}, {0xE049, 116},
    {0x4B, 123}, {0x4D, 124}, {0xE04B, 123}, {0xE04D, 124},
    {0x4F, 119}, {0x50, 125}, {0x51, 121}, {0xE04F, 119}, {0xE050, 125}, {0xE051, 121},
    {0x53, 117}, {0xE053, 117},
    {0x57, 103}, {0x58, 111},
    {0x5B, 55}, {0xE05B, 55}, {0x5C, 54}, {0xE05C, 54},
    {0x9D, 62}, {0xE01D, 62},
    {0xB8, 61}, {0xE038, 61},
};
static_assert(std::size(kScanToVkey) == 94);

// The inverse, built once: the first (one-byte) scan code of each key code,
// except where the table above lists the extended form first for the same key
// (it never does), plus keypad Enter.
constexpr std::array<std::uint16_t, 127> build_vkey_to_scan() {
  std::array<std::uint16_t, 127> table{};
  for (auto& slot : table) slot = 0xFFFF;
  for (const auto& entry : kScanToVkey) {
    if (entry.scan > 0xFF) continue;
    if (table[entry.vkey] == 0xFFFF) table[entry.vkey] = entry.scan;
  }
  table[76] = 0x1C;  // keypad Enter
  return table;
}
constexpr auto kVkeyToScan = build_vkey_to_scan();

constexpr std::uint64_t kLeftBit[] = {flag::kLeftShift, flag::kLeftControl, flag::kLeftOption, flag::kLeftCommand};

std::uint64_t device_bit(std::uint16_t vkey) {
  switch (vkey) {
    case vkey::kShift: return flag::kLeftShift;
    case vkey::kRightShift: return flag::kRightShift;
    case vkey::kControl: return flag::kLeftControl;
    case vkey::kRightControl: return flag::kRightControl;
    case vkey::kOption: return flag::kLeftOption;
    case vkey::kRightOption: return flag::kRightOption;
    case vkey::kCommand: return flag::kLeftCommand;
    case vkey::kRightCommand: return flag::kRightCommand;
    default: return 0;
  }
}

// Two-set keys of the 19 initials, 21 medials, 28 finals and 51 compatibility jamo.
constexpr const char* kInitial[19] = {"r", "R", "s", "e", "E", "f", "a", "q", "Q", "t",
                                      "T", "d", "w", "W", "c", "z", "x", "v", "g"};
constexpr const char* kMedial[21] = {"k", "o", "i", "O", "j", "p", "u", "P", "h", "hk", "ho",
                                     "hl", "y", "n", "nj", "np", "nl", "b", "m", "ml", "l"};
constexpr const char* kFinal[28] = {"", "r", "R", "rt", "s", "sw", "sg", "e", "f", "fr",
                                    "fa", "fq", "ft", "fx", "fv", "fg", "a", "q", "qt", "t",
                                    "T", "d", "w", "c", "z", "x", "v", "g"};
constexpr const char* kCompatJamo[51] = {
    "r", "R", "rt", "s", "sw", "sg", "e", "E", "f", "fr", "fa", "fq", "ft", "fx", "fv", "fg", "a",
    "q", "Q", "qt", "t", "T", "d", "w", "W", "c", "z", "x", "v", "g", "k", "o", "i", "O",
    "j", "p", "u", "P", "h", "hk", "ho", "hl", "y", "n", "nj", "np", "nl", "b", "m", "ml", "l"};

constexpr std::uint16_t kLetterScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                           0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                           0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

}  // namespace

std::optional<std::uint16_t> windows_scan_to_mac_vkey(std::uint16_t scan) {
  for (const auto& entry : kScanToVkey) {
    if (entry.scan == scan) return entry.vkey;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> mac_vkey_to_windows_scan(std::uint16_t vkey) {
  if (vkey >= kVkeyToScan.size() || kVkeyToScan[vkey] == 0xFFFF) return std::nullopt;
  return kVkeyToScan[vkey];
}

std::optional<std::uint8_t> modifier_bit(std::uint16_t key) {
  switch (key) {
    case vkey::kCommand:
    case vkey::kRightCommand: return kCommandBit;
    case vkey::kShift:
    case vkey::kRightShift: return kShiftBit;
    case vkey::kOption:
    case vkey::kRightOption: return kOptionBit;
    case vkey::kControl:
    case vkey::kRightControl: return kControlBit;
    default: return std::nullopt;
  }
}

std::uint64_t cg_flags_for_modifiers(std::uint8_t modifiers, std::span<const std::uint16_t> held) {
  std::uint64_t flags = flag::kNonCoalesced;
  const std::uint8_t order[] = {kShiftBit, kControlBit, kOptionBit, kCommandBit};
  for (int i = 0; i < 4; ++i) {
    if (!(modifiers & order[i])) continue;
    std::uint64_t bits = 0;
    for (std::uint16_t key : held) {
      if (modifier_bit(key) == order[i]) bits |= device_bit(key);
    }
    flags |= bits ? bits : kLeftBit[i];
  }
  return flags | (static_cast<std::uint64_t>(modifiers & 0xF) << 17);
}

std::optional<std::uint16_t> base_scan(char32_t ch) {
  if (ch >= U'a' && ch <= U'z') return kLetterScan[ch - U'a'];
  if (ch >= U'1' && ch <= U'9') return static_cast<std::uint16_t>(0x02 + (ch - U'1'));
  switch (ch) {
    case U'\t': return 0x0F;
    case U'\n':
    case U'\r': return 0x1C;
    case U' ': return 0x39;
    case U'0': return 0x0B;
    case U'-': return 0x0C;
    case U'=': return 0x0D;
    case U'[': return 0x1A;
    case U']': return 0x1B;
    case U';': return 0x27;
    case U'\'': return 0x28;
    case U'`': return 0x29;
    case U'\\': return 0x2B;
    case U',': return 0x33;
    case U'.': return 0x34;
    case U'/': return 0x35;
    default: return std::nullopt;
  }
}

std::optional<Stroke> ascii_stroke(char32_t ch) {
  if (ch >= U'A' && ch <= U'Z') return Stroke{kLetterScan[ch - U'A'], true};
  if (auto scan = base_scan(ch)) return Stroke{*scan, false};
  constexpr std::u32string_view shifted = U"!@#$%^&*()_+{}|:\"<>?~";
  constexpr std::u32string_view base = U"1234567890-=[]\\;',./`";
  if (auto at = shifted.find(ch); at != std::u32string_view::npos) {
    return Stroke{*base_scan(base[at]), true};
  }
  return std::nullopt;
}

std::string_view hangul_two_set_keys(char32_t ch, char (&scratch)[8]) {
  if (ch >= 0xAC00 && ch <= 0xD7A3) {
    const std::uint32_t s = ch - 0xAC00;
    std::size_t n = 0;
    for (const char* part : {kInitial[s / 588], kMedial[(s % 588) / 28], kFinal[s % 28]}) {
      for (; *part; ++part) scratch[n++] = *part;
    }
    return {scratch, n};
  }
  if (ch >= 0x3131 && ch <= 0x3163) return kCompatJamo[ch - 0x3131];
  return {};
}

bool is_letter_scan(std::uint16_t scan) {
  return (scan >= 0x10 && scan <= 0x19) || (scan >= 0x1E && scan <= 0x26) || (scan >= 0x2C && scan <= 0x32);
}

}  // namespace quillmere_input
