#pragma once
// Keys and mouse as the viewer sends them.
#include <cstdint>
#include <string_view>

namespace quillmere_protocol::input {

enum class KeyDirection : std::uint8_t { Press = 0, Release = 1 };
std::string_view to_string(KeyDirection direction);

// Modifier bits held on the viewer.
inline constexpr std::uint8_t kModifierShift = 1 << 0;
inline constexpr std::uint8_t kModifierControl = 1 << 1;
inline constexpr std::uint8_t kModifierOption = 1 << 2;
inline constexpr std::uint8_t kModifierCommand = 1 << 3;

struct ScanCodeEvent {
  std::uint16_t scan_code = 0;  // PC set 1; extended keys carry 0xE0 in the high byte
  KeyDirection direction = KeyDirection::Press;
  std::uint8_t modifiers = 0;
  std::uint64_t timestamp_us = 0;  // the viewer's clock
  bool operator==(const ScanCodeEvent&) const = default;
};

enum class MouseKind : std::uint8_t { Move = 0, Down = 1, Up = 2, Scroll = 3 };
enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

struct MouseEvent {
  MouseKind kind = MouseKind::Move;
  std::uint16_t x = 0;  // 0 at the left edge of the target display, 65535 at the right
  std::uint16_t y = 0;  // 0 at the top, 65535 at the bottom
  MouseButton button = MouseButton::Left;
  std::int32_t delta_x = 0;  // wheel units
  std::int32_t delta_y = 0;
  std::uint64_t timestamp_us = 0;
  bool operator==(const MouseEvent&) const = default;
};

}  // namespace quillmere_protocol::input
