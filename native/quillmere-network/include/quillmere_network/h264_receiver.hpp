#pragma once
// The viewer's side of the H.264 video track: RTP payloads (RFC 6184 single
// NAL units, STAP-A, FU-A) reassembled in sequence order into Annex-B access
// units. A gap that stays open 120 ms, or more than 2,048 held packets, makes
// the receiver skip ahead and ask for a keyframe, at most as often as a
// back-off (500 ms doubling to 2 s) allows.
//
// Threads: one receiver belongs to one thread; time comes in as arguments.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere_base/clock.hpp"
#include "quillmere_base/result.hpp"

namespace quillmere_network::h264_receiver {

using Instant = quillmere_base::Clock::TimePoint;

struct AccessUnit {
  std::vector<std::uint8_t> data;  // Annex-B: every NAL unit after 00 00 00 01
  bool keyframe = false;
};

class H264Receiver {
 public:
  static constexpr auto kGapDeadline = std::chrono::milliseconds(120);
  static constexpr std::size_t kMaxHeld = 2048;
  static constexpr auto kFirstBackoff = std::chrono::milliseconds(500);
  static constexpr auto kMaxBackoff = std::chrono::seconds(2);

  H264Receiver() = default;

  void push(std::uint16_t sequence_number, bool marker, std::span<const std::uint8_t> payload, Instant now);
  // The next complete access unit; first skips a gap whose deadline has passed.
  std::optional<AccessUnit> poll(Instant now);
  // True when a keyframe is wanted and the back-off allows asking now.
  bool keyframe_request_due(Instant now);
  std::uint64_t skips() const { return skips_; }

  static bool is_keyframe(std::span<const std::uint8_t> annex_b);

 private:
  struct Held {
    bool marker;
    std::vector<std::uint8_t> payload;
  };
  void assemble(bool marker, std::span<const std::uint8_t> payload);
  quillmere_base::Result<void, std::string> depacketize(std::span<const std::uint8_t> payload);
  void drain_held(Instant now);
  void skip_gap(Instant now);
  bool gap_deadline(Instant now) const;

  std::optional<std::uint16_t> expected_;
  std::map<std::uint16_t, Held> held_;
  std::optional<Instant> gap_since_;
  std::vector<std::uint8_t> partial_;
  bool in_fragment_ = false;
  std::deque<AccessUnit> ready_;
  std::uint64_t skips_ = 0;
  bool keyframe_wanted_ = false;
  std::optional<Instant> last_request_;
  quillmere_base::Clock::Duration backoff_ = kFirstBackoff;
};

}  // namespace quillmere_network::h264_receiver
