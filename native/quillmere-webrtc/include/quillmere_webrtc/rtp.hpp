#pragma once
// RTP packets (RFC 3550) with one-byte and two-byte header extensions (RFC 8285).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere_base/result.hpp"

namespace quillmere_webrtc {

// Errors of the media side of the stack: packet parsing, SRTP and the sender.
struct RtpError {
  enum class Kind : std::uint8_t {
    Malformed,  // a packet that does not parse
    Srtp,       // libsrtp refused a key or a packet
    Closed,     // the sender or its transport has stopped
    Transport,  // the connection could not take the packet
  };
  Kind kind;
  std::string detail;

  std::string to_string() const;
  static RtpError malformed(std::string detail) { return {Kind::Malformed, std::move(detail)}; }
};

template <class T>
using RtpResult = quillmere_base::Result<T, RtpError>;

inline constexpr std::size_t kRtpFixedHeaderSize = 12;

struct RtpExtension {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> value;
};

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrc;
  // Elements of an RFC 8285 extension block. Written in the one-byte form when
  // every id is 1..14 and every value 1..16 bytes, else in the two-byte form.
  std::vector<RtpExtension> extensions;

  const RtpExtension* extension(std::uint8_t id) const;
  // Replaces an element with the same id, or appends one.
  void set_extension(std::uint8_t id, std::span<const std::uint8_t> value);
  // Bytes the header occupies when written.
  std::size_t size() const;
};

struct RtpPacket {
  RtpHeader header;
  std::vector<std::uint8_t> payload;  // without padding
};

// Parses one RTP packet; the padding is removed. A non-standard extension
// profile is accepted and its block skipped.
RtpResult<RtpPacket> parse_rtp(std::span<const std::uint8_t> data);

// Appends the packet's wire form to `out`.
void write_rtp(const RtpPacket& packet, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> write_rtp(const RtpPacket& packet);

// True for a datagram that is RTCP rather than RTP when both share a port
// (RFC 5761: payload types 64..95 with the marker bit are RTCP types 192..223).
bool looks_like_rtcp(std::span<const std::uint8_t> data);

}  // namespace quillmere_webrtc
