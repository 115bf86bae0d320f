/*
 * Frames the protocol's binary events as a 4-byte big-endian payload length followed by the
 * encoded payload, and undoes that framing. frame() encodes after a reserved prefix and fills in
 * the length last. decode_frame_payload checks the prefix against the bytes received and returns a
 * view of the payload. unframe runs an event-specific decoder over that view and turns a decoder
 * failure into a Decode WireError; the public functions only choose the event type and decoder.
 */
#include "quillmere_network/wire.hpp"
#include "quillmere_base/try.hpp"

#include <fmt/format.h>

namespace quillmere_network::wire {

using quillmere_protocol::Bytes;
using quillmere_protocol::ByteView;

std::string WireError::to_string() const {
  switch (kind) {
    case Kind::Decode: return "compact binary decoding failed: " + decode.to_string();
    case Kind::TooShort: return "frame shorter than 4-byte length prefix";
    case Kind::Incomplete: return fmt::format("incomplete frame: need {} payload bytes, got {}", need, got);
    case Kind::TooLarge: return fmt::format("payload exceeds max frame size: {}", got);
  }
  return "wire error";
}

namespace {

template <class Message>
WireResult<Bytes> frame(const Message& message) {
  Bytes out(4);  // room for the prefix, filled in once the payload's size is known
  quillmere_protocol::Writer writer(out);
  quillmere_protocol::encode(writer, message);
  const std::size_t length = out.size() - 4;
  // The size is known only after encoding, so an oversized message is fully encoded and then
  // refused, with its prefix left unwritten.
  if (length > MAX_FRAME_PAYLOAD) return std::unexpected(WireError{.kind = WireError::Kind::TooLarge, .got = length});
  // Big-endian: i = 0 takes bits 24 to 31, so a 300-byte payload (0x12C) gets the prefix 00 00 01
  // 2C.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
  return out;
}

template <class Message>
WireResult<Message> unframe(ByteView received,
                            quillmere_protocol::Decoded<Message> (*decode)(quillmere_protocol::Reader&)) {
  QM_TRY(auto payload, decode_frame_payload(received));
  quillmere_protocol::Reader reader(payload);
  auto message = decode(reader);
  if (!message) return std::unexpected(WireError{.kind = WireError::Kind::Decode, .decode = message.error()});
  return std::move(*message);
}

}  // namespace

// Bytes after the declared payload are ignored: 14 bytes received with a prefix of 6 yield the 6
// bytes that follow the prefix. Unlike frame(), this does not compare the length with
// MAX_FRAME_PAYLOAD.
WireResult<ByteView> decode_frame_payload(ByteView received) {
  if (received.size() < 4) return std::unexpected(WireError{.kind = WireError::Kind::TooShort});
  // Each byte is widened to 64 bits before shifting, so the top byte cannot overflow an int.
  const std::uint64_t length = (std::uint64_t{received[0]} << 24) | (std::uint64_t{received[1]} << 16) |
                               (std::uint64_t{received[2]} << 8) | std::uint64_t{received[3]};
  const std::uint64_t after_prefix = received.size() - 4;
  if (length > after_prefix) {
    return std::unexpected(WireError{.kind = WireError::Kind::Incomplete, .need = length, .got = after_prefix});
  }
  // length is at most after_prefix, which came from a size_t, so the cast cannot truncate.
  return received.subspan(4, static_cast<std::size_t>(length));
}

WireResult<Bytes> encode_input_event(const quillmere_protocol::InputEvent& event) { return frame(event); }
WireResult<Bytes> encode_host_event(const quillmere_protocol::HostEvent& event) { return frame(event); }
WireResult<Bytes> encode_ime_state(const quillmere_protocol::ime::ImeStateEvent& event) { return frame(event); }

WireResult<quillmere_protocol::InputEvent> decode_input_event(ByteView received) {
  return unframe<quillmere_protocol::InputEvent>(received, &quillmere_protocol::decode_input_event);
}

WireResult<quillmere_protocol::HostEvent> decode_host_event(ByteView received) {
  return unframe<quillmere_protocol::HostEvent>(received, &quillmere_protocol::decode_host_event);
}

WireResult<quillmere_protocol::ime::ImeStateEvent> decode_ime_state(ByteView received) {
  return unframe<quillmere_protocol::ime::ImeStateEvent>(received, &quillmere_protocol::decode_ime_state);
}

}  // namespace quillmere_network::wire
