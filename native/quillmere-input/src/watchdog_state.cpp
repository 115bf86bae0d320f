/*
 * Tracks the keys held on the host. pressed_ maps each scan code to its press timestamp for the
 * timeout check, and order_ holds the same codes for listing them. Each method updates both
 * containers together, and release_all_pending and on_session_end empty them.
 */
#include "quillmere_input/watchdog.hpp"

namespace quillmere_input {

using quillmere_protocol::input::KeyDirection;

void KeyWatchdog::track_scan(const quillmere_protocol::input::ScanCodeEvent& event) {
  if (event.direction == KeyDirection::Release) {
    pressed_.erase(event.scan_code);
    order_.erase(event.scan_code);
  } else {
    // A repeated press overwrites the timestamp, so a key that keeps being pressed is timed from
    // its latest press.
    pressed_[event.scan_code] = event.timestamp_us;
    order_.insert(event.scan_code);
  }
}

std::vector<std::uint16_t> KeyWatchdog::stuck_keys(std::uint64_t now_us) const {
  std::vector<std::uint16_t> stuck;
  for (const auto& [key, pressed_at] : pressed_) {
    // A viewer clock that went backwards never makes a key stuck.
    const std::uint64_t held = now_us > pressed_at ? now_us - pressed_at : 0;
    // A key held for exactly kStuckAfterUs already counts as stuck.
    if (held >= kStuckAfterUs) stuck.push_back(key);
  }
  return stuck;
}

void KeyWatchdog::clear_stuck(const std::vector<std::uint16_t>& keys) {
  for (std::uint16_t key : keys) {
    pressed_.erase(key);
    order_.erase(key);
  }
}

std::vector<std::uint16_t> KeyWatchdog::pressed_keys() const { return {order_.begin(), order_.end()}; }

std::vector<std::uint16_t> KeyWatchdog::release_all_pending() {
  std::vector<std::uint16_t> keys(order_.begin(), order_.end());
  pressed_.clear();
  order_.clear();
  return keys;
}

std::pair<std::vector<std::uint16_t>, bool> KeyWatchdog::on_session_end() {
  return {release_all_pending(), last_layout == quillmere_protocol::ime::ImeLayout::Korean};
}

}  // namespace quillmere_input
