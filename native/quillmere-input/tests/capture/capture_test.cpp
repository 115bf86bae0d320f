// The viewer's key capture over a simulated event tap.
#include <gtest/gtest.h>

#include "../fake_home.hpp"
#include "quillmere_input/capture.hpp"
#include "quillmere_input_sim/sim_event_tap.hpp"

namespace quillmere_input::capture {
namespace {

using namespace std::chrono_literals;
using quillmere_input::testing::FakeHome;
using quillmere_input::testing::hotkey_entry;
using quillmere_input::testing::hotkeys_plist;
using quillmere_protocol::ime::ImeCommand;
using quillmere_protocol::ime::Toggle;
using quillmere_protocol::input::KeyDirection;
using quillmere_protocol::input::ScanCodeEvent;
using Kind = TapEvent::Kind;

// These are the macOS event flag masks for Command, Control and Shift. Some tests also OR in small
// low bits such as 0x8, 0x2 and 0x1.
constexpr std::uint64_t kCommand = 0x100000, kControl = 0x40000, kShift = 0x20000;

// Entry 60 is enabled, with modifier 262144 (0x40000, Control) on key 49, so it comes first. Entry
// 61 is disabled and does not appear. The same Control+Space pair then shows up again among the
// fixed shortcuts. Passing false drops the trailing key 57 and leaves five entries.
TEST(ImeShortcutList, SystemShortcutsFirstThenTheFixedOnesThenCapsLock) {
  FakeHome home(hotkeys_plist(
      hotkey_entry("60", "<key>enabled</key><true/>",
                   "<integer>32</integer><integer>49</integer><integer>262144</integer>") +
      hotkey_entry("61", "<key>enabled</key><false/>",
                   "<integer>32</integer><integer>49</integer><integer>786432</integer>")));
  auto list = build_ime_shortcut_list(true);
  std::vector<std::pair<std::uint16_t, std::uint64_t>> got;
  for (const auto& s : list) got.emplace_back(s.key_code, s.flags);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint16_t, std::uint64_t>>{
                     {49, 0x40000}, {49, kShift | kControl}, {54, 0}, {49, kControl}, {49, kCommand}, {57, 0}}));
  EXPECT_EQ(build_ime_shortcut_list(false).size(), 5u);
}

// Forwarding is switched on from construction. The ManualClock moves only when a test advances it,
// so the timing checks are exact.
class ScanCaptureTest : public ::testing::Test {
 protected:
  ScanCaptureTest() { capture.set_forwarding(true); }

  std::vector<InputEvent> drain() {
    std::vector<InputEvent> events;
    while (auto e = capture.try_recv()) events.push_back(*e);
    return events;
  }
  static InputEvent scan(std::uint16_t code, KeyDirection direction, std::uint8_t modifiers) {
    return ScanCodeEvent{.scan_code = code, .direction = direction, .modifiers = modifiers, .timestamp_us = 0};
  }
  // Timestamps are the wall clock's: compare without them.
  static std::vector<InputEvent> without_time(std::vector<InputEvent> events) {
    for (auto& e : events) {
      if (auto* s = std::get_if<ScanCodeEvent>(&e)) s->timestamp_us = 0;
    }
    return events;
  }

  FakeHome home;  // no system shortcuts
  std::shared_ptr<quillmere_base::ManualClock> clock = std::make_shared<quillmere_base::ManualClock>();
  std::shared_ptr<sim::SimEventTap> tap = std::make_shared<sim::SimEventTap>();
  // ScanCapture takes the tap and the clock, so they are declared above it and are initialized
  // before it.
  ScanCapture capture{true, tap, clock};
};

TEST_F(ScanCaptureTest, CommandSpaceReleasesTheForwardedCommandAndToggles) {
  ASSERT_TRUE(capture.installed());
  // The Command flag change passes locally yet is forwarded as scan 0x5B with bit 8. Command+Space
  // is swallowed, and the forwarded Command is released before the Toggle, so the host is not left
  // holding Command.
  EXPECT_EQ(tap->post({Kind::FlagsChanged, 55, kCommand | 0x8}), TapVerdict::Pass);
  EXPECT_EQ(tap->post({Kind::KeyDown, 49, kCommand | 0x8}), TapVerdict::Swallow);
  EXPECT_EQ(tap->post({Kind::KeyUp, 49, kCommand | 0x8}), TapVerdict::Swallow);
  EXPECT_EQ(without_time(drain()), (std::vector<InputEvent>{scan(0x5B, KeyDirection::Press, 8),
                                                            scan(0x5B, KeyDirection::Release, 0),
                                                            ImeCommand{Toggle{}}}));
}

TEST_F(ScanCaptureTest, KeysBecomeScanCodesAndNeverReachTheLocalDesktop) {
  // Shift (56) becomes 0x2A with modifier 1, and key 0 becomes 0x1E. Key 105 maps to no scan code,
  // so nothing is queued for it.
  EXPECT_EQ(tap->post({Kind::FlagsChanged, 56, kShift | 0x2}), TapVerdict::Pass);
  EXPECT_EQ(tap->post({Kind::KeyDown, 0, kShift | 0x2}), TapVerdict::Swallow);
  EXPECT_EQ(tap->post({Kind::KeyDown, 105, 0}), TapVerdict::Swallow) << "no scan code, still swallowed";
  EXPECT_EQ(tap->post({Kind::FlagsChanged, 56, 0}), TapVerdict::Pass);
  EXPECT_EQ(without_time(drain()),
            (std::vector<InputEvent>{scan(0x2A, KeyDirection::Press, 1), scan(0x1E, KeyDirection::Press, 1),
                                     scan(0x2A, KeyDirection::Release, 0)}));

  // With forwarding off, keys reach the local desktop and nothing is queued.
  capture.set_forwarding(false);
  EXPECT_EQ(tap->post({Kind::KeyDown, 0, 0}), TapVerdict::Pass);
  EXPECT_TRUE(drain().empty());
}

// Control (59) is forwarded as 0x1D. The first switch-off reports true and releases it. The second
// switch-off returns false and queues nothing, so the release is sent only once.
TEST_F(ScanCaptureTest, ForwardingOffReleasesAHeldControlOnce) {
  tap->post({Kind::FlagsChanged, 59, kControl | 0x1});
  drain();
  EXPECT_TRUE(capture.set_forwarding(false));
  EXPECT_EQ(without_time(drain()), (std::vector<InputEvent>{scan(0x1D, KeyDirection::Release, 0)}));
  EXPECT_FALSE(capture.set_forwarding(false));
  EXPECT_TRUE(drain().empty());
}

// The cumulative times are 0, 300, 800, 1199 and 1200 ms. Presses at 0, 800 and 1200 toggle. The
// presses at 300 and 1199 fall within 400 ms of the last accepted toggle, so exactly 400 ms is
// already allowed. Every Caps Lock is swallowed either way.
TEST_F(ScanCaptureTest, CapsLockTogglesAtMostOncePer400Ms) {
  int toggles = 0;
  for (auto gap : {0ms, 300ms, 500ms, 399ms, 1ms}) {
    clock->advance(gap);
    EXPECT_EQ(tap->post({Kind::FlagsChanged, 57, 0x10000}), TapVerdict::Swallow);
    toggles += static_cast<int>(drain().size());
  }
  EXPECT_EQ(toggles, 3) << "at 0, 800 and 1200 ms";
}

// The key down and key up of Control+Space are both swallowed, yet only one Toggle is queued.
// Control+A and Caps Lock pass through and queue nothing.
TEST(ImeCapture, TurnsOnlyTheShortcutsIntoToggles) {
  FakeHome home;
  auto tap = std::make_shared<sim::SimEventTap>();
  ImeCapture capture(true, tap);
  EXPECT_EQ(tap->post({Kind::KeyDown, 49, kControl}), TapVerdict::Swallow);
  EXPECT_EQ(tap->post({Kind::KeyUp, 49, kControl}), TapVerdict::Swallow);
  EXPECT_EQ(tap->post({Kind::KeyDown, 0, kControl}), TapVerdict::Pass);
  EXPECT_EQ(tap->post({Kind::FlagsChanged, 57, 0x10000}), TapVerdict::Pass);
  EXPECT_EQ(capture.try_recv(), InputEvent(ImeCommand{Toggle{}}));
  EXPECT_FALSE(capture.try_recv());
}

}  // namespace
}  // namespace quillmere_input::capture
