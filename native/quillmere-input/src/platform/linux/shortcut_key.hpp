#pragma once
// How the Linux input-source platforms press a key of the input-source
// shortcut: as a key event with its modifier flags, through the event backend
// that injects the viewer's keys. That backend brings the server's modifier
// keys in line with a key event's flags, so the shortcut's modifiers go down
// with its key; the release takes them up again after the key.
#include <cstdint>
#include <expected>
#include <utility>

#include "quillmere_input/error.hpp"
#include "quillmere_input/events.hpp"
#include "quillmere_input/keymap.hpp"

namespace quillmere_input {

inline std::expected<void, ImeError> post_shortcut_key(EventBackend& keys, std::uint16_t key_code,
                                                       std::uint64_t flags, bool down) {
  KeyEvent key{.vkey = key_code, .down = down, .type = down ? EventType::KeyDown : EventType::KeyUp,
               .flags = flags, .flags_set = true};
  bool posted = keys.post(key);
  if (posted && !down) {
    constexpr std::pair<std::uint64_t, std::uint16_t> kModifiers[] = {{flag::kShift, vkey::kShift},
                                                                      {flag::kControl, vkey::kControl},
                                                                      {flag::kOption, vkey::kOption},
                                                                      {flag::kCommand, vkey::kCommand}};
    for (auto [bit, modifier] : kModifiers) {
      if (flags & bit)
        posted = keys.post(KeyEvent{.vkey = modifier, .down = false, .type = EventType::FlagsChanged}) && posted;
    }
  }
  if (!posted) {
    return std::unexpected(ImeError::event_post(down ? "CGEvent key-down creation failed" : "CGEvent key-up creation failed"));
  }
  return {};
}

}  // namespace quillmere_input
