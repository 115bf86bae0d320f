// Input-source switching against a scripted platform, and the symbolic-hotkey
// reader on fixture preference files.
#include <gtest/gtest.h>

#include <set>

#include <quillmere_base/log.hpp>

#include "quillmere_input/ime_switch.hpp"
#include "quillmere_input/macos_shortcut.hpp"
#include "quillmere_input_sim/scripted_input_sources.hpp"
#include "quillmere_input_sim/stepping_clock.hpp"
#include "../fake_home.hpp"

namespace quillmere_input::ime {
namespace {

using namespace std::chrono_literals;

using quillmere_input::testing::FakeHome;
using quillmere_input::testing::hotkeys_plist;
// Builds one AppleSymbolicHotKeys entry through the shared fixture helper.
std::string entry(const std::string& id, const std::string& enabled, const std::string& parameters) {
  return quillmere_input::testing::hotkey_entry(id, enabled, parameters);
}

TEST(SymbolicHotkeys, ReadFromThePreferencesFile) {
  // Entry 60 carries 32, 49 and 262144 (0x40000). Entry 62 lacks an enabled key, 63 has a single
  // integer, 64 has an empty parameters array, and 65 has a string where key_code sits.
  FakeHome home(hotkeys_plist(entry("60", "<key>enabled</key><true/>",
                                    "<integer>32</integer><integer>49</integer><integer>262144</integer>") +
                              entry("62", "", "<integer>32</integer><integer>49</integer><integer>262144</integer>") +
                              entry("63", "<key>enabled</key><true/>", "<integer>49</integer>") +
                              entry("64", "<key>enabled</key><true/>", "") +
                              entry("65", "<key>enabled</key><true/>",
                                    "<integer>32</integer><string>x</string><integer>1</integer>")));
  // The previous-source shortcut is entry 60. The next-source shortcut is entry 61, which this
  // file lacks, hence the last expectation.
  EXPECT_EQ(read_previous_input_source_shortcut(), (SymbolicHotkey{.flags = 0x40000, .key_code = 49, .enabled = true}));
  EXPECT_EQ(read_hotkey("62")->enabled, false) << "no enabled entry reads as disabled";
  // A lone integer reads as key_code 49 with flags 0.
  EXPECT_EQ(read_hotkey("63"), (SymbolicHotkey{.flags = 0, .key_code = 49, .enabled = true}));
  EXPECT_EQ(read_hotkey("64").error().to_string(), "failed to read symbolic hotkey: hotkey 64 parameters unreadable");
  EXPECT_EQ(read_hotkey("65").error().to_string(), "failed to read symbolic hotkey: key_code missing");
  EXPECT_EQ(read_next_input_source_shortcut().error().to_string(), "failed to read symbolic hotkey: hotkey 61 missing");
}

TEST(SymbolicHotkeys, AMissingOrBrokenFileIsAReadFailure) {
  {
    FakeHome home;
    // With no file, the error names the full path under the FakeHome and the system's text for the
    // failed open.
    EXPECT_EQ(read_hotkey("60").error().to_string(),
              "failed to read symbolic hotkey: cannot open " + home.file() + ": No such file or directory");
  }
  {
    // A file that parses but lacks the AppleSymbolicHotKeys dictionary fails with a different
    // message than an absent file.
    FakeHome home("<plist><dict><key>Other</key><dict/></dict></plist>");
    EXPECT_EQ(read_hotkey("60").error().to_string(), "failed to read symbolic hotkey: AppleSymbolicHotKeys missing");
  }
}

TEST(SymbolicHotkeys, MatchingComparesOnlyShiftControlOptionAndCommand) {
  SymbolicHotkey control_space{.flags = 0x40000, .key_code = 49, .enabled = true};
  // Bit 0x100 is outside the compared modifiers, so it is ignored and the event still matches.
  EXPECT_TRUE(event_matches_shortcut(49, 0x40000 | 0x100, control_space));
  // Bit 0x20000 is among the compared modifiers, so this extra bit breaks the match.
  EXPECT_FALSE(event_matches_shortcut(49, 0x40000 | 0x20000, control_space));
  EXPECT_FALSE(event_matches_shortcut(48, 0x40000, control_space));
  // A disabled hotkey never matches, even with the same key and flags.
  EXPECT_FALSE(event_matches_shortcut(49, 0x40000, SymbolicHotkey{.flags = 0x40000, .key_code = 49, .enabled = false}));
  SymbolicHotkey list[] = {{.flags = 0x100000, .key_code = 49, .enabled = true}, control_space};
  // The first entry's flags differ, but any one matching entry is enough.
  EXPECT_TRUE(event_matches_any_shortcut(49, 0x40000, list));
}

TEST(SourceIds, AreRecognisedKoreanThenEnglishThenJapanese) {
  struct Case {
    std::string_view id;
    std::optional<ImeLayout> layout;
  } cases[] = {
      {"com.apple.inputmethod.Korean.2SetKorean", ImeLayout::Korean},
      {"com.apple.keylayout.Korean", ImeLayout::Korean},
      {"com.apple.keylayout.ABC", ImeLayout::English},
      {"com.apple.keylayout.US", ImeLayout::English},
      {"com.apple.inputmethod.Kotoeri.RomajiTyping.Japanese", ImeLayout::Japanese},
      {"com.apple.keylayout.French", std::nullopt},
      {"", std::nullopt},
  };
  // Unrecognised ids, including the empty one, map to nullopt rather than to a default layout.
  for (const auto& c : cases) EXPECT_EQ(layout_of_source_id(c.id), c.layout) << c.id;
}

class SwitcherTest : public ::testing::Test {
 protected:
  // Reads platform, clock and read_hotkey when called, so a test may replace any of them first.
  std::shared_ptr<ImeSwitcher> make() {
    return ImeSwitcher::create({.platform = platform, .dispatcher = make_serial_dispatcher(), .clock = clock,
                                .read_hotkey = read_hotkey});
  }

  std::shared_ptr<sim::SteppingClock> clock = std::make_shared<sim::SteppingClock>();
  std::shared_ptr<sim::ScriptedInputSources> platform = std::make_shared<sim::ScriptedInputSources>(clock);
  // Stands in for the preferences reader. Entry 60 gets key_code 49 and every other id gets 50,
  // both with flags 0x40000 | 0x100, so the posted keys show which shortcut was pressed.
  std::function<std::expected<SymbolicHotkey, ImeError>(std::string_view)> read_hotkey =
      [](std::string_view id) -> std::expected<SymbolicHotkey, ImeError> {
    return SymbolicHotkey{.flags = 0x40000 | 0x100, .key_code = static_cast<std::uint16_t>(id == "60" ? 49 : 50),
                          .enabled = true};
  };
};

TEST_F(SwitcherTest, ASwitchThatNeverTakesPressesBothShortcutsThenFails) {
  // With the platform stuck the switch never takes, so selection and both shortcut fallbacks are
  // all tried.
  platform->set_stuck(true);
  auto switcher = make();
  auto result = switcher->switch_to(ImeLayout::Korean);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "IME switch failed after all fallbacks (target=com.apple.inputmethod.Korean.2SetKorean, "
            "actual=com.apple.keylayout.ABC)");
  auto keys = platform->shortcut_keys();
  // Four posts: the previous shortcut down and up, then the next shortcut down and up, so index 2
  // is the next shortcut's press.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].key_code, 49);
  EXPECT_EQ(keys[0].flags, 0x40000u) << "only Shift, Control, Option and Command are pressed";
  EXPECT_EQ(keys[2].key_code, 50);
  EXPECT_EQ(switcher->last_switch_method(), SwitchMethod::Unverified);
}

// Whatever post of the shortcut fallback fails, no shortcut key stays down: a
// key whose release fails is released before the next press, or at session end.
TEST_F(SwitcherTest, AFailedShortcutPostLeavesNoKeyDown) {
  // Previous down and up, next down and up.
  for (std::size_t failures : {1u, 2u}) {  // two: the release that follows a failure fails too
    for (std::size_t n = 0; n < 4; ++n) {
      // A fresh platform for each run makes fail_post(n) aim at the nth post of this run; make()
      // then picks it up.
      platform = std::make_shared<sim::ScriptedInputSources>(clock);
      platform->set_stuck(true);
      // With two failures, post n and the post after it both fail.
      for (std::size_t i = 0; i < failures; ++i) platform->fail_post(n + i);
      auto switcher = make();
      EXPECT_FALSE(switcher->switch_to(ImeLayout::Korean));
      // Ends the session, which must release any key the switch left down.
      switcher->release_held_keys();
      std::set<std::uint16_t> down;
      std::string posted;
      // Replays the posts in order: a press adds its key and a release removes it, so whatever is
      // left is still down.
      for (const auto& key : platform->shortcut_keys()) {
        posted += (key.down ? "+" : "-") + std::to_string(key.key_code) + " ";
        if (key.down) {
          down.insert(key.key_code);
        } else {
          down.erase(key.key_code);
        }
      }
      EXPECT_TRUE(down.empty()) << "post " << n << ", " << failures << " failing: " << posted;
    }
  }
}

TEST_F(SwitcherTest, WithoutTheHotkeysFileTheFallbackReportsItsReadFailures) {
  FakeHome home;
  // The real reader, which now looks under the FakeHome's HOME, where there is no hotkeys file. It
  // must be set before make(), which reads the member.
  read_hotkey = [](std::string_view id) { return ime::read_hotkey(id); };
  platform->set_stuck(true);
  quillmere_base::log::Capture logs;
  auto result = make()->switch_to(ImeLayout::Korean);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ImeError::Kind::SwitchFailed);
  // Both fallbacks are tried and each logs its own read failure, yet the error returned is the
  // general SwitchFailed.
  EXPECT_TRUE(logs.contains("shortcut fallback (previous) failed: failed to read symbolic hotkey: cannot open "));
  EXPECT_TRUE(logs.contains("shortcut fallback (next) failed: failed to read symbolic hotkey: cannot open "));
}

TEST_F(SwitcherTest, AnotherSourceOfTheTargetLanguageVerifiesTheSwitch) {
  // Selecting the Japanese id leaves the Kotoeri id current; layout_of_source_id maps it to
  // Japanese, so the switch still verifies.
  platform->set_installed_as(std::string(kJapaneseSourceId), "com.apple.inputmethod.Kotoeri.RomajiTyping.Japanese");
  auto switcher = make();
  EXPECT_EQ(switcher->switch_to(ImeLayout::Japanese), ImeLayout::Japanese);
  EXPECT_EQ(switcher->last_switch_method(), SwitchMethod::Selected);
  EXPECT_TRUE(platform->shortcut_keys().empty()) << "no shortcut is pressed for a switch that took";
  switcher->wait_for_reconcilers();
}

TEST_F(SwitcherTest, ADriftBackAt300MsIsReselectedAt400Ms) {
  auto switcher = make();
  auto start = clock->now();
  auto switched = start + ImeSwitcher::kVerifyAfter;  // selected, then verified
  // The source falls back to English 300 ms after the switch was verified.
  platform->drift_at(switched + 300ms, std::string(kEnglishSourceId));
  quillmere_base::log::Capture logs;
  ASSERT_EQ(switcher->switch_to(ImeLayout::Korean), ImeLayout::Korean);
  switcher->wait_for_reconcilers();
  auto selects = platform->selects();
  ASSERT_EQ(selects.size(), 2u);
  EXPECT_EQ(selects[0].at, start);
  EXPECT_EQ(selects[1].id, kKoreanSourceId);
  // The drift at 300 ms is caught and Korean is selected again at 400 ms, as the second of exactly
  // two selects.
  EXPECT_EQ(selects[1].at, switched + 400ms);
  EXPECT_TRUE(logs.contains("IME drifted to English 400 ms after switch — re-selecting Korean"));
  EXPECT_EQ(switcher->current(), ImeLayout::Korean);
}

TEST_F(SwitcherTest, ASecondSwitchWithin750MsIsForcedAgain) {
  platform->set_current(std::string(kKoreanSourceId));
  auto switcher = make();
  EXPECT_EQ(switcher->switch_to(ImeLayout::Korean), ImeLayout::Korean);
  EXPECT_TRUE(platform->selects().empty()) << "already Korean, nothing requested lately";
  // 700 ms is inside the 750 ms window after the first request, so the same target is selected
  // again rather than taken as already current.
  clock->advance(700ms);
  EXPECT_EQ(switcher->switch_to(ImeLayout::Korean), ImeLayout::Korean);
  EXPECT_EQ(platform->selects().size(), 1u);
  switcher->wait_for_reconcilers();
}

TEST_F(SwitcherTest, TogglesCountARecentTargetAsCurrentAndUnknownSourcesFail) {
  platform->set_current(std::string(kKoreanSourceId));
  auto switcher = make();
  EXPECT_EQ(switcher->switch_to(ImeLayout::Korean), ImeLayout::Korean);  // requested, nothing to select
  platform->set_current(std::string(kEnglishSourceId));  // as if the system reported late
  EXPECT_EQ(switcher->toggle(), ImeLayout::English) << "within 750 ms the requested Korean counts";
  switcher->wait_for_reconcilers();
  // A source id that no layout recognises makes current() fail rather than guess a layout.
  platform->set_current("com.apple.keylayout.French");
  EXPECT_EQ(switcher->current().error().to_string(), "unknown input source id: com.apple.keylayout.French");
  // With no current source at all, cycle() fails and reports the platform call's null result.
  platform->set_current(std::nullopt);
  EXPECT_EQ(switcher->cycle().error().to_string(), "TISCopyCurrentKeyboardInputSource returned null");
}

}  // namespace
}  // namespace quillmere_input::ime
