#pragma once
// Framing for the "ctrl" and "ptr" data channels: every data-channel message is
// one frame, a 4-byte big-endian payload length followed by one message in the
// compact encoding. The encoders refuse payloads over MAX_FRAME_PAYLOAD; the
// decoders do not enforce it.
#include <cstdint>
#include <expected>
#include <string>

#include "quillmere_protocol/messages.hpp"

namespace quillmere_network::wire {

inline constexpr std::size_t MAX_FRAME_PAYLOAD = 0x8400;  // 33,792 bytes

struct WireError {
  enum class Kind : std::uint8_t { Decode, TooShort, Incomplete, TooLarge };
  Kind kind;
  quillmere_protocol::DecodeError decode{};  // Decode
  std::uint64_t need = 0;                    // Incomplete: the declared length
  std::uint64_t got = 0;                     // Incomplete: bytes after the prefix; TooLarge: payload size
  std::string to_string() const;
  bool operator==(const WireError&) const = default;
};

template <class T>
using WireResult = std::expected<T, WireError>;

WireResult<quillmere_protocol::Bytes> encode_input_event(const quillmere_protocol::InputEvent& event);
WireResult<quillmere_protocol::Bytes> encode_host_event(const quillmere_protocol::HostEvent& event);
WireResult<quillmere_protocol::Bytes> encode_ime_state(const quillmere_protocol::ime::ImeStateEvent& event);

WireResult<quillmere_protocol::InputEvent> decode_input_event(quillmere_protocol::ByteView received);
WireResult<quillmere_protocol::HostEvent> decode_host_event(quillmere_protocol::ByteView received);
WireResult<quillmere_protocol::ime::ImeStateEvent> decode_ime_state(quillmere_protocol::ByteView received);

// The frame's payload, a view into `received`.
WireResult<quillmere_protocol::ByteView> decode_frame_payload(quillmere_protocol::ByteView received);

}  // namespace quillmere_network::wire
