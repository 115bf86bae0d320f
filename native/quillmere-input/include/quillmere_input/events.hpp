#pragma once
// The events the input library posts, and the backend that posts them.
//
// Events are described the way the host's logic decides them: macOS virtual
// key codes, event types and flags, pointer positions in global points, click
// states and wheel deltas in pixels. A backend turns them into the platform's
// own events (XTest on Linux) or records them (tests).
#include <cstdint>
#include <optional>
#include <variant>

namespace quillmere_input {

// Event types, numbered as the host's event model numbers them.
enum class EventType : std::uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
};

struct KeyEvent {
  std::uint16_t vkey = 0;
  bool down = false;
  EventType type = EventType::KeyDown;  // KeyDown, KeyUp, or FlagsChanged for a modifier key
  // Flags the event carries; only scan-code keys set them (`flags_set`):
  // Unicode characters and backspaces go out with the modifiers as they are.
  std::uint64_t flags = 0;
  bool flags_set = false;
  // A Unicode character event: the down carries the character, the up does not.
  bool unicode_key = false;
  char32_t unicode = 0;
  std::optional<std::int32_t> target_pid;  // keyboard events only: the key target process
  bool operator==(const KeyEvent&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct PointerEvent {
  EventType type = EventType::MouseMoved;
  Point point;
  std::uint8_t button = 0;  // 0 left, 1 right, 2 centre
  std::uint64_t flags = 0;
  std::optional<std::int64_t> click_state;
  bool operator==(const PointerEvent&) const = default;
};

struct ScrollEvent {
  std::int32_t wheel1 = 0;  // vertical, pixels; positive scrolls up
  std::int32_t wheel2 = 0;  // horizontal, pixels; positive scrolls left
  std::uint64_t flags = 0;
  bool operator==(const ScrollEvent&) const = default;
};

using PostedEvent = std::variant<KeyEvent, PointerEvent, ScrollEvent>;

// Where events go. Used from several threads; implementations serialise.
class EventBackend {
 public:
  virtual ~EventBackend() = default;
  // Whether events can be made at all (on X11: the display is open and has XTEST).
  virtual bool source_available() = 0;
  // Makes and posts one event; false when the event could not be made (nothing posted).
  virtual bool post(const PostedEvent& event) = 0;
  // Bounds of a display in global points; 0 is the main display. None when unknown.
  virtual std::optional<Rect> display_bounds(std::uint32_t display) = 0;
  // The pointer's location in global points; none when it cannot be read.
  virtual std::optional<Point> pointer_location() = 0;
};

}  // namespace quillmere_input
