/*
 * Tests the injector's mouse path against the simulated event sink in the fixture. The tests cover
 * click counting by time, distance and button, the event type each kind becomes under a held
 * button, scrolls sent as a pointer move plus pixel wheel deltas, mapping of 0..65535 positions
 * onto the pointer display and back, and the error text of each failure. Each test injects
 * `MouseEvent`s through `injector`, advances `clock` where timing matters and reads back what
 * `events` recorded.
 */
#include <cmath>

#include "fixture.hpp"
#include "quillmere_input/keymap.hpp"

namespace quillmere_input::testing {
namespace {

using Mouse = InjectorTest;

// Positions in points on the 1280×800 main display.
MouseEvent at(MouseKind kind, double px, double py, MouseButton button = MouseButton::Left) {
  // Scales a point position to the 0..65535 range by rounding. For example, px 10 gives lround(10
  // / 1280 × 65535) = lround(511.99) = 512.
  return {.kind = kind,
          .x = static_cast<std::uint16_t>(std::lround(px / 1280.0 * 65535.0)),
          .y = static_cast<std::uint16_t>(std::lround(py / 800.0 * 65535.0)),
          .button = button};
}

// The steps give the limits: a second down 300 ms later and 5 points away (3-4-5) still counts, a
// third 400 ms later counts, 600 ms ends the run, a different button starts over, and 7 points
// away starts over. Each up keeps its down's count.
TEST_F(Mouse, ClickCountsFollowTimeDistanceAndButton) {
  struct Step {
    int after_ms;
    MouseEvent event;
    std::int64_t click_state;
  };
  // On a display 65535 points wide every position is a whole point.
  events->set_display(0, Rect{0, 0, 65535, 65535});
  // Shadows the file-level at() with one that takes raw units. On the 65535-wide display these
  // equal points, so the distances in the steps are exact.
  auto at = [](MouseKind kind, std::uint16_t x, std::uint16_t y, MouseButton button = MouseButton::Left) {
    return MouseEvent{.kind = kind, .x = x, .y = y, .button = button};
  };
  const Step steps[] = {
      {0, at(MouseKind::Down, 640, 400), 1},
      {0, at(MouseKind::Up, 640, 400), 1},
      {300, at(MouseKind::Down, 643, 404), 2},  // 5.0 points away
      {0, at(MouseKind::Up, 643, 404), 2},
      {400, at(MouseKind::Down, 643, 404), 3},
      {0, at(MouseKind::Up, 643, 404), 3},
      {600, at(MouseKind::Down, 643, 404), 1},  // too late
      {100, at(MouseKind::Down, 643, 404, MouseButton::Right), 1},  // other button
      {100, at(MouseKind::Down, 650, 404, MouseButton::Right), 1},  // too far
  };
  for (const auto& step : steps) {
    // Each delay is measured from the step before, so the gap between a down and the next down is
    // the sum of the two delays.
    clock->advance(std::chrono::milliseconds(step.after_ms));
    ASSERT_TRUE(injector->inject_mouse(step.event));
    EXPECT_EQ(events->pointers().back().click_state, step.click_state);
  }
}

// The type comes from the button held, not from the event's own button. A move under Left is
// LeftMouseDragged, and under Right it is RightMouseDragged even when the move names Left. After
// the scroll, the expected list holds MouseMoved entries although no Right up was injected.
TEST_F(Mouse, EventTypesFollowKindAndHeldButton) {
  ASSERT_TRUE(injector->inject_mouse(at(MouseKind::Down, 10, 10)));
  ASSERT_TRUE(injector->inject_mouse(at(MouseKind::Move, 20, 10)));
  ASSERT_TRUE(injector->inject_mouse(at(MouseKind::Up, 20, 10)));
  ASSERT_TRUE(injector->inject_mouse(at(MouseKind::Move, 30, 10)));
  ASSERT_TRUE(injector->inject_mouse(at(MouseKind::Down, 30, 10, MouseButton::Right)));
  ASSERT_TRUE(injector->inject_mouse(at(MouseKind::Move, 40, 10, MouseButton::Left)));
  MouseEvent scroll = at(MouseKind::Scroll, 40, 10);
  // A scroll with no delta posts nothing (see the end of ScrollIsAMoveThenPixelDeltas), so one
  // unit is set here.
  scroll.delta_y = 1;
  ASSERT_TRUE(injector->inject_mouse(scroll));
  ASSERT_TRUE(injector->inject_mouse(at(MouseKind::Move, 50, 10)));
  ASSERT_TRUE(injector->inject_mouse(at(MouseKind::Down, 50, 10, MouseButton::Middle)));
  ASSERT_TRUE(injector->inject_mouse(at(MouseKind::Move, 55, 10)));
  ASSERT_TRUE(injector->inject_mouse(at(MouseKind::Up, 55, 10, MouseButton::Middle)));

  std::vector<EventType> types;
  for (const auto& p : events->pointers()) types.push_back(p.type);
  EXPECT_EQ(types, (std::vector<EventType>{EventType::LeftMouseDown, EventType::LeftMouseDragged,
                                           EventType::LeftMouseUp, EventType::MouseMoved, EventType::RightMouseDown,
                                           EventType::RightMouseDragged, EventType::MouseMoved,  // scroll's pre-move
                                           EventType::MouseMoved, EventType::OtherMouseDown,
                                           EventType::OtherMouseDragged, EventType::OtherMouseUp}));
  EXPECT_EQ(events->pointers()[5].button, 0);  // the event's own button, not the held one
}

TEST_F(Mouse, ScrollIsAMoveThenPixelDeltas) {
  events->set_display(0, Rect{0, 0, 65535, 65535});
  // The Control press is injected directly so that later wheel events carry the held modifier in
  // their flags (0x40000 is Quartz's Control mask).
  injector->inject_scan_cgevent(press(0x1D, kControlBit));  // Control held: the wheel carries it
  struct Case {
    std::int32_t dx, dy;
    std::int32_t wheel1, wheel2;
  };
  // Each unit is 20 pixels with the sign flipped: dy 3 gives 3 × −20 = −60, and dx −2 gives 40 in
  // the second wheel. Products that overflow saturate: INT32_MIN × −20 becomes INT32_MAX.
  const Case cases[] = {{0, 3, -60, 0}, {-2, 0, 0, 40}, {0, INT32_MIN, INT32_MAX, 0}, {INT32_MAX, 0, 0, INT32_MIN}};
  for (const auto& c : cases) {
    events->clear();
    MouseEvent scroll{.kind = MouseKind::Scroll, .x = 100, .y = 200};
    scroll.delta_x = c.dx;
    scroll.delta_y = c.dy;
    ASSERT_TRUE(injector->inject_mouse(scroll));
    // The scroll is preceded by exactly one pointer move to its own position. On this display, 100
    // and 200 are whole points.
    ASSERT_EQ(events->pointers().size(), 1u);
    EXPECT_EQ(events->pointers()[0].point, (Point{100, 200}));
    ASSERT_EQ(events->scrolls().size(), 1u);
    EXPECT_EQ(events->scrolls()[0], (ScrollEvent{c.wheel1, c.wheel2, 0x100 | 0x1 | 0x40000}));
  }
  events->clear();
  // Zero deltas post neither the pre-move nor a wheel event, yet the injection still succeeds.
  ASSERT_TRUE(injector->inject_mouse(at(MouseKind::Scroll, 1, 1)));  // no delta: nothing
  EXPECT_TRUE(events->events().empty());
}

TEST_F(Mouse, PositionsMapOntoThePointerDisplayAndBack) {
  // Display 7 spans x 1280..3199 and y 0..1079, so normalized 0 maps to its top-left corner.
  events->set_display(7, Rect{1280, 0, 1920, 1080});
  injector->set_pointer_display(7);
  ASSERT_TRUE(injector->inject_mouse({.kind = MouseKind::Move, .x = 0, .y = 0}));
  EXPECT_EQ(events->pointers().back().point, (Point{1280, 0}));
  EXPECT_EQ(injector->pointer_position(), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
  // The far edge is one point outside the display: it lands on the last point.
  ASSERT_TRUE(injector->inject_mouse({.kind = MouseKind::Move, .x = 65535, .y = 65535}));
  EXPECT_EQ(events->pointers().back().point, (Point{1280 + 1919, 1079}));
  EXPECT_EQ(injector->pointer_position(),
            (std::pair<std::uint16_t, std::uint16_t>{65501, 65474}));  // 1919/1920 and 1079/1080 of 65535

  // The outer edge itself maps back to 65535, so the back-mapping accepts one point past the last
  // one.
  events->set_pointer(Point{1280 + 1920, 1080});
  EXPECT_EQ(injector->pointer_position(), (std::pair<std::uint16_t, std::uint16_t>{65535, 65535}));
  events->set_pointer(Point{100, 100});  // on the main display, not this one
  EXPECT_EQ(injector->pointer_position(), std::nullopt);
  events->set_pointer(std::nullopt);
  EXPECT_EQ(injector->pointer_position(), std::nullopt);

  // With no pointer display set, the main 1280×800 display is used: 640 / 1280 × 65535 = 32767.5,
  // which rounds to 32768.
  injector->set_pointer_display(std::nullopt);
  events->set_pointer(Point{640, 400});
  EXPECT_EQ(injector->pointer_position(), (std::pair<std::uint16_t, std::uint16_t>{32768, 32768}));

  injector->set_pointer_display(9);  // unknown display
  // Display 9 was never registered, so creating the move fails.
  EXPECT_EQ(injector->inject_mouse({.kind = MouseKind::Move}).error().detail(), "CGEvent mouse creation failed");
}

TEST_F(Mouse, FailuresCarryTheirTexts) {
  events->set_source_available(false);
  // With no event source, the failure carries the source text before anything is posted.
  EXPECT_EQ(injector->inject_mouse(at(MouseKind::Down, 1, 1)).error().detail(), post_failure::kSource);
  events->set_source_available(true);
  MouseEvent scroll = at(MouseKind::Scroll, 1, 1);
  scroll.delta_y = 1;
  // The wheel post fails while its pre-move goes through, which gives the scroll-creation text.
  events->fail_post(1);
  EXPECT_EQ(injector->inject_mouse(scroll).error().detail(), "CGEvent scroll creation failed");
  events->fail_post(0);
  events->clear();
  EXPECT_EQ(injector->inject_mouse(scroll).error().detail(), "CGEvent mouse creation failed");
  EXPECT_TRUE(events->scrolls().empty());  // a failed pre-move ends the scroll
}

}  // namespace
}  // namespace quillmere_input::testing
