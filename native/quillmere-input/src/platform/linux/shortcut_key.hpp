#pragma once
// How the Linux input-source platforms press a key of the input-source
// shortcut: as a scan-code key event with its modifier flags, through the
// event backend that injects the viewer's keys.
#include <cstdint>
#include <expected>

#include "quillmere_input/error.hpp"
#include "quillmere_input/events.hpp"

namespace quillmere_input {

inline std::expected<void, ImeError> post_shortcut_key(EventBackend& keys, std::uint16_t key_code,
                                                       std::uint64_t flags, bool down) {
  KeyEvent key{.vkey = key_code, .down = down, .type = down ? EventType::KeyDown : EventType::KeyUp,
               .flags = flags, .flags_set = true};
  if (!keys.post(key)) {
    return std::unexpected(ImeError::event_post(down ? "CGEvent key-down creation failed" : "CGEvent key-up creation failed"));
  }
  return {};
}

}  // namespace quillmere_input
