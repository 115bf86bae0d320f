// Reading one symbolic hotkey from the Mac's preferences file.
#include "quillmere_input/macos_shortcut.hpp"

#include <plist/plist.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <quillmere_base/env.hpp>

namespace quillmere_input::ime {

namespace {

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// Wraps text as a HotkeyRead error.
std::unexpected<ImeError> failure(std::string text) { return std::unexpected(ImeError::hotkey_read(std::move(text))); }

bool is(plist_t node, plist_type type) { return node && plist_get_node_type(node) == type; }

// With HOME unset, the path is built from "/".
std::filesystem::path preferences_file() {
  auto home = quillmere_base::env::var("HOME");
  return std::filesystem::path(home ? *home : "/") / "Library/Preferences/com.apple.symbolichotkeys.plist";
}

}  // namespace

// Each missing piece returns its own HotkeyRead message. enabled keeps its default unless the
// entry has a boolean. The parameters array must hold unsigned integers.
std::expected<SymbolicHotkey, ImeError> read_hotkey(std::string_view id) {
  auto path = preferences_file();
  std::ifstream file(path, std::ios::binary);
  if (!file) return failure(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  // Any of the encodings (XML, binary, JSON, OpenStep) libplist knows.
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
  std::unique_ptr<void, PlistFree> root(parsed);
  if (!parsed) return failure("plist parse error: not a property list");

  plist_t hotkeys = is(parsed, PLIST_DICT) ? plist_dict_get_item(parsed, "AppleSymbolicHotKeys") : nullptr;
  if (!is(hotkeys, PLIST_DICT)) return failure("AppleSymbolicHotKeys missing");
  std::string key(id);
  plist_t entry = plist_dict_get_item(hotkeys, key.c_str());
  if (!is(entry, PLIST_DICT)) return failure(fmt::format("hotkey {} missing", id));

  SymbolicHotkey hotkey;
  if (plist_t enabled = plist_dict_get_item(entry, "enabled"); is(enabled, PLIST_BOOLEAN)) {
    std::uint8_t on = 0;
    plist_get_bool_val(enabled, &on);
    hotkey.enabled = on != 0;
  }
  plist_t value = plist_dict_get_item(entry, "value");
  if (!is(value, PLIST_DICT)) return failure(fmt::format("hotkey {} value missing", id));
  plist_t parameters = plist_dict_get_item(value, "parameters");
  if (!is(parameters, PLIST_ARRAY)) return failure(fmt::format("hotkey {} parameters missing", id));

  // libplist keeps every integer as 64 bits, so any integer fits.
  auto integer = [&](std::uint32_t index) -> std::optional<std::uint64_t> {
    plist_t node = plist_array_get_item(parameters, index);
    if (!is(node, PLIST_UINT)) return std::nullopt;
    std::uint64_t v = 0;
    plist_get_uint_val(node, &v);
    return v;
  };
  // Three or more parameters give the key code at index 1 and the flags at index 2. One or two
  // give the key code at index 0 and leave the flags at their default. The key code is cut to 16
  // bits.
  std::uint32_t count = plist_array_get_size(parameters);
  if (count >= 3) {
    auto key_code = integer(1);
    if (!key_code) return failure("key_code missing");
    auto flags = integer(2);
    if (!flags) return failure("flags missing");
    hotkey.key_code = static_cast<std::uint16_t>(*key_code);
    hotkey.flags = *flags;
  } else {
    auto key_code = count > 0 ? integer(0) : std::nullopt;
    if (!key_code) return failure(fmt::format("hotkey {} parameters unreadable", id));
    hotkey.key_code = static_cast<std::uint16_t>(*key_code);
  }
  return hotkey;
}

std::expected<SymbolicHotkey, ImeError> read_previous_input_source_shortcut() { return read_hotkey(kPreviousInputSource); }
std::expected<SymbolicHotkey, ImeError> read_next_input_source_shortcut() { return read_hotkey(kNextInputSource); }

// Flag bits outside kShortcutModifierMask are ignored, so extra device bits do not stop a match. A
// disabled hotkey never matches.
bool event_matches_shortcut(std::uint16_t key_code, std::uint64_t flags, const SymbolicHotkey& hotkey) {
  return hotkey.enabled && hotkey.key_code == key_code &&
         (flags & kShortcutModifierMask) == (hotkey.flags & kShortcutModifierMask);
}

// Stops at the first match; an empty list matches nothing.
bool event_matches_any_shortcut(std::uint16_t key_code, std::uint64_t flags, std::span<const SymbolicHotkey> hotkeys) {
  for (const auto& hotkey : hotkeys) {
    if (event_matches_shortcut(key_code, flags, hotkey)) return true;
  }
  return false;
}

}  // namespace quillmere_input::ime
