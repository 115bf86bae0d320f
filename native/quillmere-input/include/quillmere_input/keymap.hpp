#pragma once
// Key tables: PC set-1 scan codes (as the viewer sends them) to macOS virtual
// key codes (the key identity the rest of the library works in), modifier keys
// and the event flags derived from them, and the US and Korean two-set
// key strokes used to type text as keys.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillmere_input {

// PC set-1 scan code → macOS virtual key code; none for every unmapped code.
std::optional<std::uint16_t> windows_scan_to_mac_vkey(std::uint16_t scan);
// macOS virtual key code → PC set-1 scan code (without the 0xE0 prefix).
std::optional<std::uint16_t> mac_vkey_to_windows_scan(std::uint16_t vkey);

// Modifier bits of ScanCodeEvent::modifiers.
inline constexpr std::uint8_t kShiftBit = 1;
inline constexpr std::uint8_t kControlBit = 2;
inline constexpr std::uint8_t kOptionBit = 4;
inline constexpr std::uint8_t kCommandBit = 8;

// Virtual key codes of the modifier keys.
namespace vkey {
inline constexpr std::uint16_t kRightCommand = 54;
inline constexpr std::uint16_t kCommand = 55;
inline constexpr std::uint16_t kShift = 56;
inline constexpr std::uint16_t kCapsLock = 57;
inline constexpr std::uint16_t kOption = 58;
inline constexpr std::uint16_t kControl = 59;
inline constexpr std::uint16_t kRightShift = 60;
inline constexpr std::uint16_t kRightOption = 61;
inline constexpr std::uint16_t kRightControl = 62;
inline constexpr std::uint16_t kDelete = 51;  // Backspace
}  // namespace vkey

// The modifier bit a key stands for; none for every other key (Caps Lock included).
std::optional<std::uint8_t> modifier_bit(std::uint16_t vkey);

// Event flag bits.
namespace flag {
inline constexpr std::uint64_t kNonCoalesced = 0x100;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
// Device-dependent bits: which of a modifier's keys is down.
inline constexpr std::uint64_t kLeftControl = 0x1;
inline constexpr std::uint64_t kLeftShift = 0x2;
inline constexpr std::uint64_t kRightShift = 0x4;
inline constexpr std::uint64_t kLeftCommand = 0x8;
inline constexpr std::uint64_t kRightCommand = 0x10;
inline constexpr std::uint64_t kLeftOption = 0x20;
inline constexpr std::uint64_t kRightOption = 0x40;
inline constexpr std::uint64_t kRightControl = 0x2000;
}  // namespace flag

// The flags of a key event: the non-coalesced mask, each modifier set in
// `modifiers` with the device bits of its held keys (its left key's bit when
// none is held), and the modifier's own flag.
std::uint64_t cg_flags_for_modifiers(std::uint8_t modifiers, std::span<const std::uint16_t> held);

// Text typed as key strokes.
struct Stroke {
  std::uint16_t scan = 0;
  bool shift = false;
  bool operator==(const Stroke&) const = default;
};
// The unshifted key of a character (Tab, line feed, carriage return, space,
// digits, US punctuation, lower-case letters).
std::optional<std::uint16_t> base_scan(char32_t ch);
// The key and Shift that type a character on a US keyboard.
std::optional<Stroke> ascii_stroke(char32_t ch);
// The two-set keys ("gks" for 한) of a Hangul syllable or compatibility jamo;
// empty for any other character.
std::string_view hangul_two_set_keys(char32_t ch, char (&scratch)[8]);

// Scan codes of the letter keys (Q–P, A–L, Z–M rows).
bool is_letter_scan(std::uint16_t scan);

}  // namespace quillmere_input
