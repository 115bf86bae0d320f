#pragma once
// Keys the viewer holds down, so that a key whose release was lost, or that
// was still down when the viewer left, is released.
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <quillmere_protocol/ime.hpp>
#include <quillmere_protocol/input.hpp>

namespace quillmere_input {

class KeyWatchdog {
 public:
  // A key down this long on the viewer's clock counts as stuck.
  static constexpr std::uint64_t kStuckAfterUs = 3'000'000;

  void track_scan(const quillmere_protocol::input::ScanCodeEvent& event);
  std::vector<std::uint16_t> stuck_keys(std::uint64_t now_us) const;
  void clear_stuck(const std::vector<std::uint16_t>& keys);
  std::vector<std::uint16_t> pressed_keys() const;
  std::vector<std::uint16_t> release_all_pending();
  // The keys still down, ascending, and whether the viewer had switched the host to Korean.
  std::pair<std::vector<std::uint16_t>, bool> on_session_end();

  quillmere_protocol::ime::ImeLayout last_layout = quillmere_protocol::ime::ImeLayout::English;

 private:
  std::unordered_map<std::uint16_t, std::uint64_t> pressed_;
  std::set<std::uint16_t> order_;
};

}  // namespace quillmere_input
