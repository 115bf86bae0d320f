// Pointer moves, buttons with click counting, and scrolling.
#include <cmath>
#include <limits>

#include "quillmere_input/injector.hpp"

namespace quillmere_input {

using quillmere_base::fail;

namespace {

constexpr double kFullScale = 65535.0;
constexpr std::int32_t kPixelsPerWheelUnit = -20;

EventType type_for(MouseKind kind, MouseButton button) {
  const int b = static_cast<int>(button);
  switch (kind) {
    case MouseKind::Down: {
      constexpr EventType types[] = {EventType::LeftMouseDown, EventType::RightMouseDown, EventType::OtherMouseDown};
      return types[b];
    }
    case MouseKind::Up: {
      constexpr EventType types[] = {EventType::LeftMouseUp, EventType::RightMouseUp, EventType::OtherMouseUp};
      return types[b];
    }
    case MouseKind::Move: {
      constexpr EventType types[] = {EventType::LeftMouseDragged, EventType::RightMouseDragged,
                                     EventType::OtherMouseDragged};
      return types[b];
    }
    case MouseKind::Scroll:
      return EventType::ScrollWheel;
  }
  return EventType::MouseMoved;
}

std::int32_t saturating_wheel(std::int32_t delta) {
  const std::int64_t pixels = static_cast<std::int64_t>(delta) * kPixelsPerWheelUnit;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(pixels, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The normalised position on a display. 65535 is the far edge, which lies one
// point outside the display: clamp to its last point.
Point to_point(const Rect& bounds, std::uint16_t x, std::uint16_t y) {
  auto axis = [](double origin, double size, std::uint16_t v) {
    const double p = origin + v / kFullScale * size;
    return size >= 1.0 ? std::min(p, origin + size - 1.0) : p;
  };
  return {axis(bounds.x, bounds.width, x), axis(bounds.y, bounds.height, y)};
}

}  // namespace

std::optional<Rect> Injector::pointer_display_bounds() {
  return events_->display_bounds(pointer_display_.load(std::memory_order_relaxed));
}

void Injector::set_pointer_display(std::optional<std::uint32_t> display) {
  pointer_display_.store(display.value_or(0), std::memory_order_relaxed);
}

void Injector::reset_pointer_state() {
  std::lock_guard lock(pointer_mutex_);
  pointer_.pressed_button.reset();
}

InjectResult Injector::post_pointer(EventType type, Point point, MouseButton button,
                                    std::optional<std::int64_t> click_state) {
  if (!events_->source_available()) return fail(InjectError::event_post(post_failure::kSource));
  PointerEvent event{.type = type,
                     .point = point,
                     .button = static_cast<std::uint8_t>(button),
                     .flags = current_held_cg_flags(),
                     .click_state = click_state};
  if (!events_->post(event)) return fail(InjectError::event_post(post_failure::kMouse));
  return {};
}

InjectResult Injector::inject_pointer(const MouseEvent& event) {
  const auto bounds = pointer_display_bounds();
  if (!bounds) return fail(InjectError::event_post(post_failure::kMouse));
  const Point point = to_point(*bounds, event.x, event.y);

  // A click moves the caret or the focus, as an input method sees it: the
  // composition is committed where it stands, so the next key starts afresh
  // instead of retyping the syllable at the new caret.
  if (event.kind == MouseKind::Down || event.kind == MouseKind::Up) reset_korean_composer();

  EventType type = EventType::MouseMoved;
  std::optional<std::int64_t> click_state;
  {
    std::lock_guard lock(pointer_mutex_);
    auto& s = pointer_;
    switch (event.kind) {
      case MouseKind::Down: {
        const auto now = clock_->now();
        std::int64_t count = 1;
        if (s.last_down_at && s.last_down_button == event.button && now - *s.last_down_at <= kMultiClickWithin &&
            std::hypot(point.x - s.last_down_point.x, point.y - s.last_down_point.y) <= kMultiClickDistance) {
          count = s.click_count + 1;
        }
        s.click_count = count;
        s.last_down_at = now;
        s.last_down_button = event.button;
        s.last_down_point = point;
        s.pressed_button = event.button;
        type = type_for(MouseKind::Down, event.button);
        click_state = count;
        break;
      }
      case MouseKind::Up:
        if (s.pressed_button == event.button) s.pressed_button.reset();
        type = type_for(MouseKind::Up, event.button);
        click_state = s.click_count >= 2 ? s.click_count : 1;
        break;
      case MouseKind::Move:
        type = s.pressed_button ? type_for(MouseKind::Move, *s.pressed_button) : EventType::MouseMoved;
        break;
      case MouseKind::Scroll:
        s.pressed_button.reset();
        type = EventType::ScrollWheel;
        break;
    }
  }
  return post_pointer(type, point, event.button, click_state);
}

InjectResult Injector::inject_mouse(const MouseEvent& event) {
  if (event.kind != MouseKind::Scroll) return inject_pointer(event);
  if (event.delta_x == 0 && event.delta_y == 0) return {};
  {
    std::lock_guard lock(pointer_mutex_);
    pointer_.pressed_button.reset();
  }
  MouseEvent move = event;
  move.kind = MouseKind::Move;
  if (auto moved = inject_pointer(move); !moved) return moved;

  if (!events_->source_available()) return fail(InjectError::event_post(post_failure::kSource));
  ScrollEvent scroll{.wheel1 = saturating_wheel(event.delta_y),
                     .wheel2 = saturating_wheel(event.delta_x),
                     .flags = current_held_cg_flags()};
  if (!events_->post(scroll)) return fail(InjectError::event_post(post_failure::kScroll));
  return {};
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> Injector::pointer_position() {
  const auto location = events_->pointer_location();
  const auto bounds = pointer_display_bounds();
  if (!location || !bounds || bounds->width <= 0 || bounds->height <= 0) return std::nullopt;
  const double fx = (location->x - bounds->x) / bounds->width;
  const double fy = (location->y - bounds->y) / bounds->height;
  // Written so that NaN fails too.
  if (!(fx >= 0.0 && fx <= 1.0 && fy >= 0.0 && fy <= 1.0)) return std::nullopt;
  auto scale = [](double f) {
    return static_cast<std::uint16_t>(std::clamp(std::round(f * kFullScale), 0.0, kFullScale));
  };
  return std::pair{scale(fx), scale(fy)};
}

// A button the viewer still holds when it leaves is released, so the host is
// not left mid-drag.
InjectResult Injector::release_pressed_button() {
  std::optional<MouseButton> button;
  std::int64_t count = 1;
  Point at;
  {
    std::lock_guard lock(pointer_mutex_);
    button = std::exchange(pointer_.pressed_button, std::nullopt);
    count = pointer_.click_count >= 2 ? pointer_.click_count : 1;
    at = pointer_.last_down_point;
  }
  if (!button) return {};
  if (auto location = events_->pointer_location()) at = *location;
  return post_pointer(type_for(MouseKind::Up, *button), at, *button, count);
}

}  // namespace quillmere_input
