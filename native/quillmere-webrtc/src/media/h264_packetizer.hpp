#pragma once
// RFC 6184 packetisation, mode 1 (non-interleaved): single NAL unit packets,
// STAP-A aggregates of small units that fit one packet together (parameter
// sets ahead of a keyframe), FU-A fragments of units larger than a packet.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmere_webrtc::media {

// The RTP payload budget: an MTU of 1,200 bytes less the fixed RTP header.
inline constexpr std::size_t kMaxRtpPayload = 1200 - 12;

// The NAL units of an Annex-B byte stream, without their start codes. Bytes
// before the first start code count as a unit of their own.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

// The RTP payloads of one access unit, in sending order.
std::vector<std::vector<std::uint8_t>> packetize_h264(std::span<const std::uint8_t> access_unit,
                                                      std::size_t max_payload = kMaxRtpPayload);

}  // namespace quillmere_webrtc::media
