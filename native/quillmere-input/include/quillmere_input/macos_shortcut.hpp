#pragma once
// The input-source shortcuts a Mac user can bind in the symbolic-hotkeys
// preferences (~/Library/Preferences/com.apple.symbolichotkeys.plist): the
// host presses them when selecting an input source directly does not take,
// and a viewer recognises them to turn them into input-source toggles. On a
// host without that file every read fails, and callers report it.
//
// Threads: plain functions; the file is read anew on every call.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "quillmere_input/error.hpp"

namespace quillmere_input::ime {

// Modifier flag bits of a shortcut that take part in a match: Shift, Control, Option, Command.
inline constexpr std::uint64_t kShortcutModifierMask = 0x1E0000;

struct SymbolicHotkey {
  std::uint64_t flags = 0;     // as stored
  std::uint16_t key_code = 0;  // macOS virtual key code
  bool enabled = false;
  bool operator==(const SymbolicHotkey&) const = default;
};

inline constexpr std::string_view kPreviousInputSource = "60";
inline constexpr std::string_view kNextInputSource = "61";

std::expected<SymbolicHotkey, ImeError> read_hotkey(std::string_view id);
std::expected<SymbolicHotkey, ImeError> read_previous_input_source_shortcut();
std::expected<SymbolicHotkey, ImeError> read_next_input_source_shortcut();

// Enabled, the same key, and the same Shift, Control, Option and Command.
bool event_matches_shortcut(std::uint16_t key_code, std::uint64_t flags, const SymbolicHotkey& hotkey);
bool event_matches_any_shortcut(std::uint16_t key_code, std::uint64_t flags, std::span<const SymbolicHotkey> hotkeys);

}  // namespace quillmere_input::ime
