#pragma once
// The data channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK on SCTP payload protocol 50. An OPEN is outside input.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quillmere_webrtc/data_channel.hpp"
#include "quillmere_webrtc/error.hpp"

namespace quillmere_webrtc::dcep {

// SCTP payload protocol identifiers of WebRTC.
enum Ppid : std::uint32_t {
  kDcep = 50,
  kString = 51,
  kBinary = 53,
  kStringEmpty = 56,
  kBinaryEmpty = 57,
};

inline constexpr std::uint8_t kOpen = 0x03;
inline constexpr std::uint8_t kAck = 0x02;

// Channel types: the high bit means unordered.
inline constexpr std::uint8_t kReliable = 0x00;
inline constexpr std::uint8_t kPartialRexmit = 0x01;
inline constexpr std::uint8_t kPartialTimed = 0x02;
inline constexpr std::uint8_t kUnorderedBit = 0x80;

struct Open {
  std::uint8_t channel_type = kReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
  bool operator==(const Open&) const = default;
};

struct Ack {
  bool operator==(const Ack&) const = default;
};

using Message = std::variant<Open, Ack>;

Result<Message> parse(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode(const Open& open);
std::vector<std::uint8_t> encode(const Ack& ack);

// The OPEN for a channel we create, and the channel options an OPEN describes.
Open open_for(const std::string& label, const DataChannelInit& init);
DataChannelInit init_from(const Open& open);

}  // namespace quillmere_webrtc::dcep
