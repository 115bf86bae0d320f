#pragma once
// RTCP compound packets (RFC 3550, RFC 4585, RFC 5104) as typed reports.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quillmere_webrtc/rtp.hpp"

namespace quillmere_webrtc {

// One reception report block of a sender or receiver report.
struct ReceptionReport {
  std::uint32_t ssrc = 0;                  // the source this block is about
  std::uint8_t fraction_lost = 0;          // since the previous report, in 1/256
  std::int32_t total_lost = 0;             // cumulative, 24-bit signed
  std::uint32_t last_sequence_number = 0;  // extended highest sequence number received
  std::uint32_t jitter = 0;                // in RTP timestamp units
  std::uint32_t last_sender_report = 0;    // LSR: middle 32 bits of the last SR's NTP time
  std::uint32_t delay = 0;                 // DLSR: since that SR, in 1/65536 s

  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;  // seconds since 1900 in the high 32 bits, fraction in the low
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;

  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;

  bool operator==(const ReceiverReport&) const = default;
};

// One generic NACK entry: a lost packet and a bitmask of the 16 that follow it.
struct NackPair {
  std::uint16_t packet_id = 0;
  std::uint16_t lost_packets = 0;

  bool operator==(const NackPair&) const = default;
};

struct TransportLayerNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<NackPair> nacks;

  // Every sequence number the NACK names, in order.
  std::vector<std::uint16_t> sequence_numbers() const;
  // The fewest pairs naming exactly these sequence numbers (given in ascending wrap order).
  static std::vector<NackPair> pairs_for(std::span<const std::uint16_t> sequence_numbers);

  bool operator==(const TransportLayerNack&) const = default;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;

  bool operator==(const PictureLossIndication&) const = default;
};

struct FirEntry {
  std::uint32_t ssrc = 0;
  std::uint8_t sequence_number = 0;

  bool operator==(const FirEntry&) const = default;
};

struct FullIntraRequest {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<FirEntry> entries;

  bool operator==(const FullIntraRequest&) const = default;
};

// Transport-wide congestion-control feedback, decoded to one entry per packet
// from the base sequence number on.
struct TransportLayerCc {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence_number = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, in 64 ms
  std::uint8_t feedback_count = 0;
  // Arrival delta of each packet in 250 µs ticks against the previous received
  // packet (the first against the reference time); none when not received.
  std::vector<std::optional<std::int16_t>> deltas;

  bool operator==(const TransportLayerCc&) const = default;
};

// A packet of a type this stack does not read (SDES, BYE, APP, XR, REMB …).
struct OtherRtcp {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // the header's count or format field

  bool operator==(const OtherRtcp&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, TransportLayerNack, PictureLossIndication,
                                FullIntraRequest, TransportLayerCc, OtherRtcp>;

// Parses a compound packet. Any packet that does not parse fails the whole
// compound, as RFC 3550 asks of a receiver.
RtpResult<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> data);

// Appends the wire form of the packets, in order, to `out`. OtherRtcp is not written.
void write_rtcp(std::span<const RtcpPacket> packets, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> write_rtcp(std::span<const RtcpPacket> packets);

// The 64-bit NTP time of a wall-clock instant, and its middle 32 bits (the
// "compact" form used by LSR and DLSR). Inline, so that rate control can
// measure round trips without linking the transport.
inline std::uint64_t ntp_time(std::chrono::system_clock::time_point wall) {
  constexpr std::uint64_t kUnixToNtp = 2'208'988'800ull;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = static_cast<std::uint64_t>((since_epoch - seconds).count());
  const std::uint64_t fraction = (nanos << 32) / 1'000'000'000ull;
  return (static_cast<std::uint64_t>(seconds.count()) + kUnixToNtp) << 32 | fraction;
}
inline std::uint32_t ntp_compact(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

}  // namespace quillmere_webrtc
