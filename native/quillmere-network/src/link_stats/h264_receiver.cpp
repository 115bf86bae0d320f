/*
 * Reorders packetized H.264 payloads by 16-bit sequence number and assembles them into access
 * units that end at marker packets. Packets ahead of the expected number are held; a gap is
 * skipped when too many are held or when poll finds it older than kGapDeadline, and each skip asks
 * for a keyframe. Payloads are rewritten into partial_ as start-code-prefixed NAL units. Keyframe
 * requests back off exponentially until a keyframe arrives.
 */
#include "quillmere_network/h264_receiver.hpp"

#include <algorithm>

#include "quillmere_base/log.hpp"

namespace quillmere_network::h264_receiver {
namespace {

const quillmere_base::log::Logger log{"quillmere_network::h264_receiver"};

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;

void append_nal_start(std::vector<std::uint8_t>& out) { out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode)); }

// Sequence order across the 16-bit wrap: positive when `seq` lies ahead of `from`.
std::int16_t distance(std::uint16_t from, std::uint16_t seq) { return static_cast<std::int16_t>(seq - from); }

}  // namespace

void H264Receiver::push(std::uint16_t seq, bool marker, std::span<const std::uint8_t> payload, Instant now) {
  // The first packet seen sets the expected sequence number.
  if (!expected_) expected_ = seq;
  // Wraps correctly: expected 65535 and seq 2 give 3, so the packet is held.
  const std::int16_t ahead = distance(*expected_, seq);
  if (ahead < 0) return;  // late or repeated
  if (ahead > 0) {
    // try_emplace keeps the first copy of a duplicate held packet.
    held_.try_emplace(seq, Held{marker, {payload.begin(), payload.end()}});
    if (!gap_since_) gap_since_ = now;
    // With more than kMaxHeld packets waiting, the gap is abandoned at once.
    if (held_.size() > kMaxHeld) skip_gap(now);
    return;
  }
  assemble(marker, payload);
  // Wraps, so 65535 is followed by 0.
  expected_ = static_cast<std::uint16_t>(seq + 1);
  drain_held(now);
}

std::optional<AccessUnit> H264Receiver::poll(Instant now) {
  if (gap_deadline(now)) skip_gap(now);
  if (ready_.empty()) return std::nullopt;
  AccessUnit unit = std::move(ready_.front());
  ready_.pop_front();
  return unit;
}

bool H264Receiver::keyframe_request_due(Instant now) {
  if (!keyframe_wanted_) return false;
  if (last_request_ && now - *last_request_ < backoff_) return false;
  // Backoff doubles on each request after the first, up to kMaxBackoff: with backoff B, requests
  // come at t, t+B, t+3B, t+7B.
  if (last_request_) backoff_ = std::min<quillmere_base::Clock::Duration>(backoff_ * 2, kMaxBackoff);
  last_request_ = now;
  return true;
}

bool H264Receiver::is_keyframe(std::span<const std::uint8_t> data) {
  // Looks for a 00 00 01 prefix, which also matches the tail of the 4-byte start code, and takes
  // the type from the low 5 bits of the next byte; type 5 or 7 counts as a keyframe.
  for (std::size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const std::uint8_t type = data[i + 3] & 0x1F;
      if (type == 5 || type == 7) return true;
    }
  }
  return false;
}

void H264Receiver::assemble(bool marker, std::span<const std::uint8_t> payload) {
  // A bad payload is logged and dropped, but a marker still closes the unit with what was
  // gathered.
  if (auto done = depacketize(payload); !done) {
    log.debug("depacketize skipped: {}", done.error());
  }
  if (!marker) return;
  AccessUnit unit{std::move(partial_), false};
  partial_.clear();
  in_fragment_ = false;
  // An empty unit is discarded and leaves any keyframe request standing.
  if (unit.data.empty()) return;
  unit.keyframe = is_keyframe(unit.data);
  // A keyframe clears the request and resets backoff.
  if (unit.keyframe) {
    keyframe_wanted_ = false;
    backoff_ = kFirstBackoff;
    last_request_.reset();
  }
  ready_.push_back(std::move(unit));
}

quillmere_base::Result<void, std::string> H264Receiver::depacketize(std::span<const std::uint8_t> payload) {
  using quillmere_base::fail;
  if (payload.empty()) return fail(std::string("empty payload"));
  const std::uint8_t type = payload[0] & 0x1F;
  // Types 1 to 23 are whole NAL units, copied after a start code.
  if (type >= 1 && type <= 23) {
    append_nal_start(partial_);
    partial_.insert(partial_.end(), payload.begin(), payload.end());
    return {};
  }
  if (type == kStapA) {
    for (std::size_t at = 1; at < payload.size();) {
      if (at + 2 > payload.size()) return fail(std::string("STAP-A size cut short"));
      // Each aggregated unit has a 2-byte big-endian size; a zero or overrunning size fails the
      // packet, though units already appended stay in partial_.
      const std::size_t size = static_cast<std::size_t>(payload[at]) << 8 | payload[at + 1];
      at += 2;
      if (size == 0 || at + size > payload.size()) return fail(std::string("STAP-A unit overruns the packet"));
      append_nal_start(partial_);
      partial_.insert(partial_.end(), payload.begin() + at, payload.begin() + at + size);
      at += size;
    }
    return {};
  }
  if (type == kFuA) {
    if (payload.size() < 3) return fail(std::string("FU-A cut short"));
    // In the FU header, 0x80 marks the first fragment and 0x40 the last.
    const bool start = payload[1] & 0x80;
    const bool end = payload[1] & 0x40;
    if (start) {
      append_nal_start(partial_);
      // Rebuilds the NAL header from the indicator's top three bits and the FU header's type bits.
      partial_.push_back(static_cast<std::uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F)));
      in_fragment_ = true;
    } else if (!in_fragment_) {
      return fail(std::string("FU-A fragment without its start"));
    }
    // Fragment data follows the 2-byte indicator and header.
    partial_.insert(partial_.end(), payload.begin() + 2, payload.end());
    if (end) in_fragment_ = false;
    return {};
  }
  return fail("NAL unit type " + std::to_string(type) + " not supported");
}

void H264Receiver::drain_held(Instant now) {
  // Feeds held packets for as long as the next expected number is among them.
  for (auto it = held_.find(*expected_); it != held_.end(); it = held_.find(*expected_)) {
    Held packet = std::move(it->second);
    held_.erase(it);
    assemble(packet.marker, packet.payload);
    expected_ = static_cast<std::uint16_t>(*expected_ + 1);
  }
  // The gap timer keeps its original start while packets stay held, starts now if none was set,
  // and clears once nothing is held.
  gap_since_ = held_.empty() ? std::nullopt : std::optional(gap_since_.value_or(now));
}

// Jumps to the nearest held packet ahead, discards the half-built unit, counts the skip and asks
// for a keyframe.
void H264Receiver::skip_gap(Instant now) {
  if (held_.empty()) return;
  const std::uint16_t from = *expected_;
  auto nearest = std::min_element(held_.begin(), held_.end(), [from](const auto& a, const auto& b) {
    // The unsigned wrapped difference ranks packets by distance ahead: from 65534, seq 1 (3 ahead)
    // beats seq 10.
    return static_cast<std::uint16_t>(a.first - from) < static_cast<std::uint16_t>(b.first - from);
  });
  expected_ = nearest->first;
  partial_.clear();
  in_fragment_ = false;
  ++skips_;
  keyframe_wanted_ = true;
  gap_since_.reset();
  drain_held(now);
}

bool H264Receiver::gap_deadline(Instant now) const { return gap_since_ && now - *gap_since_ >= kGapDeadline; }

}  // namespace quillmere_network::h264_receiver
