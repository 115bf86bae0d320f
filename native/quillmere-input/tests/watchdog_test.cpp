/*
 * Tests the key watchdog, first alone and then through the Injector. `KeyWatchdog` tracks pressed
 * scan codes with the viewer's microsecond timestamps and reports keys held three seconds or
 * longer. Through the Injector, the tests check that stuck keys are released before later input,
 * and that session end lifts the held button, releases keys in ascending scan order and returns
 * the host IME to English when needed. They also check that each failure is logged. The fixture's
 * key() keeps the pipeline's order: flush stuck keys at the event's timestamp, track the event,
 * then inject it.
 */
#include <functional>

#include <quillmere_base/log.hpp>

#include "fixture.hpp"
#include "quillmere_input/keymap.hpp"

namespace quillmere_input::testing {
namespace {

using quillmere_protocol::ime::ImeLayout;
using quillmere_protocol::ime::SwitchTo;
// 10 seconds in microseconds, so T − 5'000'000 still stays positive for the backwards-clock check.
constexpr std::uint64_t T = 10'000'000;

// The limit is inclusive: 2,999,999 µs after the press is not stuck, but 3,000,000 µs is. An
// earlier time than the press reports nothing.
TEST(KeyWatchdog, StuckAfterThreeSecondsOfTheViewersClock) {
  KeyWatchdog watchdog;
  watchdog.track_scan(press(0x1E, 0, T));
  EXPECT_TRUE(watchdog.stuck_keys(T + 2'999'999).empty());
  EXPECT_EQ(watchdog.stuck_keys(T + 3'000'000), std::vector<std::uint16_t>{0x1E});
  EXPECT_TRUE(watchdog.stuck_keys(T - 5'000'000).empty());  // a clock that went backwards
  // The renewed press at T + 2 s means that at T + 3 s the key has been held for only one second.
  watchdog.track_scan(press(0x1E, 0, T + 2'000'000));      // a repeated press renews it
  EXPECT_TRUE(watchdog.stuck_keys(T + 3'000'000).empty());
  watchdog.track_scan(press(0x2A, 0, T));
  EXPECT_EQ(watchdog.pressed_keys(), (std::vector<std::uint16_t>{0x1E, 0x2A}));
  watchdog.track_scan(release(0x1E));
  // The released 0x1E is gone, so only 0x2A remains. release_all_pending also empties the tracked
  // set.
  EXPECT_EQ(watchdog.release_all_pending(), std::vector<std::uint16_t>{0x2A});
  EXPECT_TRUE(watchdog.pressed_keys().empty());
}

class Watchdog : public InjectorTest {
 protected:
  // Applies a key as the input pipeline does.
  void key(const ScanCodeEvent& e) {
    // Flushing before tracking releases keys that went stuck earlier before this event is posted.
    // Tracking the same key would otherwise renew its time.
    injector->flush_stuck_keys(e.timestamp_us);
    injector->track_scan_code(e);
    ASSERT_TRUE(injector->inject_input(e));
  }
};

// Shift is pressed at T and the click comes at T + 3.5 s, past the three-second limit, so the
// flush releases Shift first.
TEST_F(Watchdog, HeldShiftIsReleasedBeforeALateClick) {
  quillmere_base::log::Capture logs;
  key(press(0x2A, kShiftBit, T));
  MouseEvent click{.kind = MouseKind::Down, .x = 100, .y = 100, .timestamp_us = T + 3'500'000};
  EXPECT_EQ(injector->flush_stuck_keys(click.timestamp_us), std::vector<std::uint16_t>{0x2A});
  ASSERT_TRUE(injector->inject_mouse(click));
  const auto keys = events->keys();
  ASSERT_EQ(keys.size(), 2u);
  // The release is a FlagsChanged with only 0x100 set: no modifier remains.
  EXPECT_EQ(keys[1], (KeyEvent{.vkey = vkey::kShift, .down = false, .type = EventType::FlagsChanged,
                               .flags = 0x100, .flags_set = true}));
  EXPECT_EQ(events->pointers().back().flags, 0u);  // the click carries no Shift
  // The scan is logged in decimal: 0x2A is 42.
  EXPECT_TRUE(logs.contains("watchdog: releasing stuck keys after timeout: [42]"));
  EXPECT_TRUE(injector->watchdog_pressed_keys().empty());
}

// Shift (0x2A) and A (0x1E) are pressed, then the left button is pressed and dragged to mid-width
// before the session ends.
TEST_F(Watchdog, SessionEndReleasesKeysAscendingAndTheHeldButton) {
  quillmere_base::log::Capture logs;
  key(press(0x2A, kShiftBit, T));
  key(press(0x1E, kShiftBit, T));
  ASSERT_TRUE(injector->inject_mouse({.kind = MouseKind::Down, .x = 0, .y = 0}));
  ASSERT_TRUE(injector->inject_mouse({.kind = MouseKind::Move, .x = 32768, .y = 0}));
  events->clear();

  injector->handle_session_end();

  const auto recorded = events->events();
  ASSERT_EQ(recorded.size(), 3u);
  const auto up = std::get<PointerEvent>(recorded[0]);
  EXPECT_EQ(up.type, EventType::LeftMouseUp);
  // The drag reached 32768 / 65535 × 1280 = 640.0097… on the 1280-wide main display.
  EXPECT_EQ(up.point, (Point{640.0097657740139, 0}));  // where the drag had got to
  EXPECT_EQ(up.flags, 0u);  // held modifiers are forgotten first
  // The button goes first, then the keys by ascending scan: 0x1E before 0x2A.
  const auto a = std::get<KeyEvent>(recorded[1]);
  const auto shift = std::get<KeyEvent>(recorded[2]);
  EXPECT_EQ(a.vkey, 0);
  EXPECT_EQ(a.flags, 0x100u);
  EXPECT_EQ(shift.vkey, vkey::kShift);
  EXPECT_FALSE(shift.down);
  EXPECT_EQ(shift.flags, 0x100u);
  EXPECT_TRUE(logs.contains("watchdog: session end — releasing 2 held key(s)"));
  EXPECT_TRUE(logs.contains("watchdog: session end — IME reset not needed (English)"));
  // No IME command is sent, since the viewer never switched layout.
  EXPECT_TRUE(sources->commands().empty());

  events->clear();
  injector->handle_session_end();  // nothing left to release
  EXPECT_TRUE(events->events().empty());
}

// Keys the host presses on its own, when neither their release nor the one
// more try after it can be posted: the watchdog has them, and session end
// releases them (and whatever input-source switching still holds).
TEST_F(Watchdog, AKeyTheHostPressedWhoseReleaseFailsIsReleasedAtSessionEnd) {
  struct Case {
    const char* what;
    std::function<InjectResult(Injector&)> press;
    std::uint16_t scan;
    std::uint16_t vkey;
  } cases[] = {
      {"the Korean/English key of a Windows guest", [](Injector& i) { return i.tap_right_option(); }, 0xB8,
       vkey::kRightOption},
      {"a backspace of the Korean composition", [](Injector& i) { return i.inject_backspace(); }, 0x0E, vkey::kDelete},
  };
  for (const auto& c : cases) {
    // A new injector is made for each case so the watchdog starts empty. The fail_post indexes
    // count from the clear that follows.
    injector = make(std::nullopt);
    events->clear();
    // Posts 1 and 2 are the release and the one retry after it, so the key stays tracked.
    events->fail_post(1);
    events->fail_post(2);
    EXPECT_FALSE(c.press(*injector)) << c.what;
    EXPECT_EQ(injector->watchdog_pressed_keys(), std::vector<std::uint16_t>{c.scan}) << c.what;
    const auto releases_before = sources->held_key_releases();
    injector->handle_session_end();
    const auto keys = events->keys();
    ASSERT_EQ(keys.size(), 2u) << c.what;
    EXPECT_EQ(keys[1].vkey, c.vkey) << c.what;
    EXPECT_FALSE(keys[1].down) << c.what;
    // Session end also releases the key held by input-source switching, once.
    EXPECT_EQ(sources->held_key_releases(), releases_before + 1) << c.what;
  }
}

TEST_F(Watchdog, SessionEndInKoreanReturnsTheHostToEnglish) {
  struct Case {
    std::optional<ImeLayout> reported;  // what the viewer switched to; none: never switched
    ImeLayout host;
    bool switches;
    const char* line;
  };
  // Only a viewer that switched to Korean on a host still in Korean gets a switch. A host already
  // in English, or a viewer that never switched, gets none.
  const Case cases[] = {
      {ImeLayout::Korean, ImeLayout::Korean, true, "watchdog: host IME now English"},
      {ImeLayout::Korean, ImeLayout::English, false, "watchdog: disconnect with host IME English — no reset needed"},
      {std::nullopt, ImeLayout::Korean, false, "watchdog: session end — IME reset not needed (English)"},
  };
  for (const auto& c : cases) {
    injector = make(std::nullopt);
    sources = std::make_shared<sim::SimInputSources>(c.host);
    // The injector is rebuilt so that it uses this case's input-source simulator, set to the host
    // layout.
    injector = std::make_unique<Injector>(InjectorParts{.events = events, .apps = apps, .input_sources = sources,
                                                        .clock = clock, .own_pid = kHostPid});
    if (c.reported) injector->track_ime_layout(*c.reported);
    quillmere_base::log::Capture logs;
    injector->handle_session_end();
    EXPECT_EQ(sources->commands().size(), c.switches ? 1u : 0u);
    if (c.switches) {
      EXPECT_EQ(sources->commands()[0], ImeCommand(SwitchTo{ImeLayout::English}));
      EXPECT_TRUE(logs.contains("watchdog: client disconnected in Korean — resetting to English"));
    }
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
  }
}

TEST_F(Watchdog, SessionEndLogsInputSourceFailures) {
  injector->track_ime_layout(ImeLayout::Korean);
  // Reading the current source fails, so the reset stops there and is only logged.
  sources->fail_current(ImeError::no_current_source());
  {
    quillmere_base::log::Capture logs;
    injector->handle_session_end();
    EXPECT_TRUE(logs.contains("watchdog: could not read current IME: TISCopyCurrentKeyboardInputSource returned null"));
  }
  sources->fail_current(std::nullopt);
  sources->set_layout(ImeLayout::Korean);
  // Now the current source reads as Korean, but the switch command fails and the failure is
  // logged.
  sources->fail_commands(ImeError::source_not_found("com.apple.keylayout.ABC"));
  quillmere_base::log::Capture logs;
  injector->handle_session_end();  // the layout the viewer chose carries over to the next session
  EXPECT_TRUE(logs.contains("watchdog: failed to reset IME to English: input source not found: com.apple.keylayout.ABC"));
}

TEST_F(Watchdog, FailedReleaseIsLoggedAndNotRetried) {
  key(press(0x1E, 0, T));
  key(press(0x1F, 0, T));
  events->fail_post(0);
  quillmere_base::log::Capture logs;
  // Both scans are returned even though one release fails to post.
  EXPECT_EQ(injector->flush_stuck_keys(T + 3'000'000).size(), 2u);
  EXPECT_TRUE(logs.contains("watchdog: failed to release scan 0x"));
  // The failed release is not re-posted, and the later flush finds nothing, since both keys left
  // the watchdog.
  EXPECT_EQ(events->keys().size(), 3u);  // two presses and one release
  EXPECT_TRUE(injector->flush_stuck_keys(T + 9'000'000).empty());
}

}  // namespace
}  // namespace quillmere_input::testing
