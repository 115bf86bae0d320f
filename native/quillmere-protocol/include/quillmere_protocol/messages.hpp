#pragma once
// Every message between viewer and host: InputEvent (viewer → host) and
// HostEvent (host → viewer). Each is a variant whose alternative's position is
// its wire index, so encoding writes index() and then the payload.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quillmere_protocol/codec.hpp"
#include "quillmere_protocol/ime.hpp"
#include "quillmere_protocol/input.hpp"
#include "quillmere_protocol/stream.hpp"

namespace quillmere_protocol {

namespace input_event {
struct SessionEnd {
  bool operator==(const SessionEnd&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct Viewport {
  std::uint32_t width = 0;  // pixels
  std::uint32_t height = 0;
  std::uint16_t scale_percent = 100;
  bool operator==(const Viewport&) const = default;
};
struct Ping {
  std::uint64_t timestamp = 0;
  bool operator==(const Ping&) const = default;
};
struct ViewerDrawsCursor {
  bool operator==(const ViewerDrawsCursor&) const = default;
};
struct InsertText {
  std::string text;
  bool operator==(const InsertText&) const = default;
};
}  // namespace input_event

using InputEvent = std::variant<input::ScanCodeEvent,           // 0 ScanCode
                                ime::ImeCommand,                // 1 Ime
                                input::MouseEvent,              // 2 Mouse
                                input_event::SessionEnd,        // 3
                                input_event::Clipboard,         // 4
                                input_event::Viewport,          // 5
                                input_event::Ping,              // 6
                                input_event::ViewerDrawsCursor, // 7
                                input_event::InsertText,        // 8
                                stream::StreamPreferences>;     // 9 Preferences

struct CursorShape {
  std::uint64_t hash = 0;
  std::optional<Bytes> png;  // absent when the viewer has this image or it is too large
  std::uint16_t width = 0;   // points
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  bool operator==(const CursorShape&) const = default;
};

struct CursorPosition {
  std::uint16_t x = 0;  // normalised over the captured display, as in MouseEvent
  std::uint16_t y = 0;
  bool visible = false;
  bool operator==(const CursorPosition&) const = default;
};

namespace host_event {
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct Pong {
  std::uint64_t timestamp = 0;
  bool operator==(const Pong&) const = default;
};
}  // namespace host_event

using HostEvent = std::variant<ime::ImeStateEvent,    // 0 ImeState
                               host_event::Clipboard, // 1
                               host_event::Pong,      // 2
                               CursorShape,           // 3
                               CursorPosition>;       // 4

// Encoding cannot fail: it only appends to a byte list.
void encode(Writer& out, const InputEvent& event);
void encode(Writer& out, const HostEvent& event);
void encode(Writer& out, const ime::ImeStateEvent& event);
template <class Message>
Bytes encode(const Message& message) {
  Bytes bytes;
  Writer writer(bytes);
  encode(writer, message);
  return bytes;
}

// Each reads one message from the front; what follows stays unread.
Decoded<InputEvent> decode_input_event(Reader& in);
Decoded<HostEvent> decode_host_event(Reader& in);
Decoded<ime::ImeStateEvent> decode_ime_state(Reader& in);
Decoded<InputEvent> decode_input_event(ByteView bytes);
Decoded<HostEvent> decode_host_event(ByteView bytes);
Decoded<ime::ImeStateEvent> decode_ime_state(ByteView bytes);

}  // namespace quillmere_protocol
