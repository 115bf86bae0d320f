/*
 * Tests the scan-code tables, the modifier-flag builder, the target-pid parser and the injector's
 * key posting, with the injector fixture recording every posted event and its time. Free functions
 * are checked by tables of cases and by exhaustive sweeps. The fixture cases drive the injector
 * with scan-code presses and releases and inspect the recorded key events, the injector's
 * held-modifier list and its error texts. Event-post failures are scripted with fail_post, and the
 * source can be made unavailable to reach the creation errors.
 */
#include <quillmere_base/log.hpp>

#include "fixture.hpp"
#include "quillmere_input/keymap.hpp"

namespace quillmere_input::testing {
namespace {

// The extended codes with the E0 prefix share vkeys with some one-byte codes: 0x47 and 0xE047 both
// give 115, 0x9D and 0xE01D both give 62, and 0xB8 and 0xE038 both give 61.
TEST(ScanCodeMap, MapsTheTableAndNothingElse) {
  struct Case {
    std::uint16_t scan;
    std::optional<std::uint16_t> vkey;
  };
  const Case cases[] = {
      {0x01, 53}, {0x02, 18}, {0x0B, 29}, {0x0E, 51}, {0x10, 12}, {0x1C, 36}, {0x1D, 59}, {0x1E, 0},
      {0x2A, 56}, {0x36, 60}, {0x38, 58}, {0x39, 49}, {0x3B, 122}, {0x44, 109}, {0x57, 103}, {0x58, 111},
      {0x47, 115}, {0xE047, 115}, {0xE048, 126}, {0xE04B, 123}, {0xE051, 121}, {0xE053, 117},
      {0x5B, 55}, {0xE05C, 54}, {0x9D, 62}, {0xE01D, 62}, {0xB8, 61}, {0xE038, 61},
      // Unmapped: none, Caps Lock, Num Lock, Scroll Lock, keypad keys, Insert.
      {0x00, std::nullopt}, {0x3A, std::nullopt}, {0x45, std::nullopt}, {0x46, std::nullopt},
      {0x37, std::nullopt}, {0x4A, std::nullopt}, {0xE01C, std::nullopt}, {0xE035, std::nullopt},
      {0xE052, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_scan_to_mac_vkey(c.scan), c.vkey) << std::hex << c.scan;

  int mapped = 0;
  // The 32-bit counter lets the sweep stop after 0xFFFF, where a 16-bit counter would wrap and
  // loop forever. The total of 94 pins the size of the table, so any added or removed entry fails
  // here.
  for (std::uint32_t scan = 0; scan <= 0xFFFF; ++scan) mapped += windows_scan_to_mac_vkey(scan).has_value();
  EXPECT_EQ(mapped, 94);
}

// When both forms map to a vkey, the inverse returns the one-byte code: 62 gives 0x9D, not 0xE01D.
TEST(ScanCodeMap, InverseTakesOneByteCodes) {
  EXPECT_EQ(mac_vkey_to_windows_scan(62), 0x9D);
  EXPECT_EQ(mac_vkey_to_windows_scan(61), 0xB8);
  EXPECT_EQ(mac_vkey_to_windows_scan(55), 0x5B);
  EXPECT_EQ(mac_vkey_to_windows_scan(54), 0x5C);
  EXPECT_EQ(mac_vkey_to_windows_scan(115), 0x47);
  // 76 maps to 0x1C, but 0x1C maps forward to 36, so 76 is left out of the round-trip check below.
  EXPECT_EQ(mac_vkey_to_windows_scan(76), 0x1C);
  EXPECT_EQ(mac_vkey_to_windows_scan(127), std::nullopt);
  int mapped = 0;
  // This sweeps vkeys 0 to 199 and expects 82 of them to map. Every mapped vkey other than 76 must
  // come back unchanged through the forward table.
  for (std::uint16_t v = 0; v < 200; ++v) {
    auto scan = mac_vkey_to_windows_scan(v);
    mapped += scan.has_value();
    if (scan && v != 76) {
      EXPECT_EQ(windows_scan_to_mac_vkey(*scan), v);
    }
  }
  EXPECT_EQ(mapped, 82);
}

// Every result carries 0x100. A held key adds its side bit only when its modifier bit is also set.
// In the last case the held left Shift adds no 0x2, because the modifiers have no kShiftBit.
TEST(EventFlags, ModifiersWithTheirHeldKeys) {
  struct Case {
    std::uint8_t modifiers;
    std::vector<std::uint16_t> held;
    std::uint64_t flags;
  };
  const Case cases[] = {
      {0, {}, 0x100},
      {kCommandBit, {}, 0x100 | 0x8 | 0x100000},
      {kShiftBit, {vkey::kRightShift}, 0x100 | 0x4 | 0x20000},
      {kShiftBit, {vkey::kShift, vkey::kRightShift}, 0x100 | 0x2 | 0x4 | 0x20000},
      {kControlBit | kOptionBit, {vkey::kRightControl}, 0x100 | 0x2000 | 0x20 | 0x40000 | 0x80000},
      {kOptionBit, {vkey::kRightOption, vkey::kShift}, 0x100 | 0x40 | 0x80000},
  };
  for (const auto& c : cases) EXPECT_EQ(cg_flags_for_modifiers(c.modifiers, c.held), c.flags);
}

// A leading + or - is allowed once. Leading spaces, trailing characters, an empty string, a
// doubled sign and values beyond int32 (2147483648) give nullopt, while 2147483647 is accepted.
TEST(KeyTargetPid, ParsesACompleteNumberOnly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int32_t> pid;
  };
  const Case cases[] = {{"612", 612},          {"+612", 612},       {"-5", -5},          {std::nullopt, std::nullopt},
                        {"", std::nullopt},    {" 612", std::nullopt}, {"612x", std::nullopt},
                        {"+-5", std::nullopt}, {"2147483648", std::nullopt}, {"2147483647", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(parse_key_target_pid(c.value), c.pid) << c.value.value_or("<unset>");
}

using Keys = InjectorTest;

// The error prints the scan code in uppercase hex with a 0x prefix, and nothing is posted for
// either key.
TEST_F(Keys, UnmappedScanCodeFailsWithItsText) {
  auto caps = injector->inject_scan_cgevent(press(0x3A));
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error().to_string(), "no macOS key mapping for Windows scan code 0x3A");
  auto insert = injector->inject_scan_cgevent(press(0xE052));
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().to_string(), "no macOS key mapping for Windows scan code 0xE052");
  EXPECT_TRUE(events->events().empty());
}

// Left Shift goes out as a FlagsChanged event on vkey 56, and H (0x23) goes out as a KeyDown on
// vkey 4 carrying Shift's flags. Releasing Shift with modifiers 0 drops its bits back to 0x100 and
// empties the held list.
TEST_F(Keys, LetterAndModifierEventsCarryTypeAndFlags) {
  ASSERT_TRUE(injector->inject_scan_cgevent(press(0x2A, kShiftBit)));   // left Shift
  ASSERT_TRUE(injector->inject_scan_cgevent(press(0x23, kShiftBit)));   // H
  ASSERT_TRUE(injector->inject_scan_cgevent(release(0x23, kShiftBit)));
  ASSERT_TRUE(injector->inject_scan_cgevent(release(0x2A, 0)));
  const auto keys = events->keys();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], (KeyEvent{.vkey = 56, .down = true, .type = EventType::FlagsChanged, .flags = 0x100 | 0x2 | 0x20000, .flags_set = true}));
  EXPECT_EQ(keys[1], (KeyEvent{.vkey = 4, .down = true, .type = EventType::KeyDown, .flags = 0x100 | 0x2 | 0x20000, .flags_set = true}));
  EXPECT_EQ(keys[2].type, EventType::KeyUp);
  EXPECT_EQ(keys[3], (KeyEvent{.vkey = 56, .down = false, .type = EventType::FlagsChanged, .flags = 0x100, .flags_set = true}));
  EXPECT_TRUE(injector->held_modifiers().empty());
}

// A Shift that is held but missing from the next event's modifiers is forgotten. The key A
// therefore goes out with bare 0x100, and the held flags fall to 0.
TEST_F(Keys, ModifierTheViewerNoLongerReportsIsDropped) {
  ASSERT_TRUE(injector->inject_scan_cgevent(press(0x2A, kShiftBit)));
  ASSERT_TRUE(injector->inject_scan_cgevent(press(0x1E, 0)));  // A without Shift
  EXPECT_EQ(events->keys().back().flags, 0x100u);
  EXPECT_TRUE(injector->held_modifiers().empty());
  EXPECT_EQ(injector->current_held_cg_flags(), 0u);
}

// Releasing the left Shift while the right one is down posts FlagsChanged with only the right
// Shift's bits. The held list then keeps just kRightShift.
TEST_F(Keys, ReleasingOneOfTwoShiftsKeepsShift) {
  ASSERT_TRUE(injector->inject_scan_cgevent(press(0x2A, kShiftBit)));
  ASSERT_TRUE(injector->inject_scan_cgevent(press(0x36, kShiftBit)));
  ASSERT_TRUE(injector->inject_scan_cgevent(release(0x2A, kShiftBit)));
  const auto last = events->keys().back();
  EXPECT_EQ(last.type, EventType::FlagsChanged);
  EXPECT_EQ(last.flags, 0x100u | 0x4 | 0x20000);
  EXPECT_EQ(injector->held_modifiers(), std::vector<std::uint16_t>{vkey::kRightShift});
}

TEST_F(Keys, FailuresCarryTheirTexts) {
  events->set_source_available(false);
  auto r = injector->inject_scan_cgevent(press(0x2A, kShiftBit));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "inject CGEventPost failed: CGEventSource creation failed (Accessibility permission may be required)");
  // The Shift press is added to the held list before the post fails, so it stays there after the
  // error.
  EXPECT_EQ(injector->held_modifiers(), std::vector<std::uint16_t>{vkey::kShift});  // tracked before the failure
  EXPECT_EQ(injector->inject_unicode(U"").error().detail(), post_failure::kSource);
  events->set_source_available(true);

  // fail_post(n) fails the n-th post, counting from zero. For a Unicode character, index 1 is its
  // key-up event; for backspace, 0 is the down and 1 is the up.
  events->fail_post(0);
  EXPECT_EQ(injector->inject_scan_cgevent(press(0x1E)).error().detail(), "CGEvent keyboard creation failed");
  events->fail_post(1);
  EXPECT_EQ(injector->inject_unicode(U"a").error().detail(), "unicode up failed");
  events->fail_post(0);
  EXPECT_EQ(injector->inject_backspace().error().detail(), "backspace down failed");
  events->fail_post(1);
  EXPECT_EQ(injector->inject_backspace().error().detail(), "backspace up failed");
}

// "Hi!" gives three down/up pairs, with the character on each down and 0 on each up, and no flags.
// The following key A makes 7 events in all, and every event carries the target pid 612.
TEST_F(Keys, UnicodePostsOnePairPerCharacterAndKeysGoToTheTarget) {
  injector = make(612);
  ASSERT_TRUE(injector->inject_unicode(U"Hi!"));
  ASSERT_TRUE(injector->inject_scan_cgevent(press(0x1E)));
  const auto keys = events->keys();
  ASSERT_EQ(keys.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(keys[i].unicode_key);
    EXPECT_EQ(keys[i].down, i % 2 == 0);
    EXPECT_EQ(keys[i].unicode, i % 2 == 0 ? U"Hi!"[i / 2] : 0);
    EXPECT_FALSE(keys[i].flags_set);
  }
  for (const auto& key : keys) EXPECT_EQ(key.target_pid, 612);
  // No pauses between the characters.
  const auto recorded = events->recorded();
  // The first and last events have the same timestamp, so no pause comes before any of them, the
  // final real key included.
  EXPECT_EQ(recorded.front().at, recorded.back().at);
}

// The tap is exactly two events 30 ms apart: a down with the right Option bits, then an up that
// carries only 0x100.
TEST_F(Keys, RightOptionTapIsPressAndReleaseThirtyMillisecondsApart) {
  ASSERT_TRUE(injector->tap_right_option());
  const auto recorded = events->recorded();
  ASSERT_EQ(recorded.size(), 2u);
  const auto down = std::get<KeyEvent>(recorded[0].event);
  const auto up = std::get<KeyEvent>(recorded[1].event);
  EXPECT_EQ(down.vkey, vkey::kRightOption);
  EXPECT_EQ(down.flags, 0x100u | 0x40 | 0x80000);
  EXPECT_EQ(up.flags, 0x100u);
  EXPECT_EQ(recorded[1].at - recorded[0].at, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace quillmere_input::testing
