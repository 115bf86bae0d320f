// Input-source switching over XKB keyboard groups (a desktop without IBus),
// with the X calls scripted: the X servers the tests run ignore keymaps with
// more than one group.
#include <gtest/gtest.h>

#include "quillmere_input/keymap.hpp"
#include "quillmere_input/xkb_groups.hpp"
#include "quillmere_input_sim/recording_backend.hpp"
#include "quillmere_input_sim/stepping_clock.hpp"

namespace quillmere_input::ime {
namespace {

// The X server's side: the groups' layouts, the current group, and whether a
// lock takes (refused, or accepted and ignored as by Xvfb).
class ScriptedXkbGroups final : public XkbGroupCalls {
 public:
  // Whatever the layouts and group fields hold is returned; resetting either to nullopt models a
  // server whose names or state cannot be read.
  std::optional<std::vector<std::string>> group_layouts() override { return layouts; }
  std::optional<int> current_group() override { return group; }
  // Each request is recorded before the outcome is decided, so refused and ignored locks both
  // appear in locks. A refused lock returns false and leaves the group unchanged. An ignored lock
  // returns true and still leaves the group unchanged, which is how Xvfb behaves.
  bool lock_group(int requested) override {
    locks.push_back(requested);
    if (!lock_accepted) return false;
    if (!lock_ignored) group = requested;
    return true;
  }

  // These defaults are three groups, us, kr and jp, with group 0 current. The failure table
  // restores them before each case.
  std::optional<std::vector<std::string>> layouts = std::vector<std::string>{"us", "kr", "jp"};
  std::optional<int> group = 0;
  bool lock_accepted = true;
  bool lock_ignored = false;
  std::vector<int> locks;
};

class XkbSources : public ::testing::Test {
 protected:
  // Every call builds a new switcher and replaces the member, so TearDown waits only on the last
  // one built. The scripted hotkey reader maps id "60" to key code 49 and every other id to 50,
  // always with flags 0x40000. The fallback test expects 49 to be pressed before 50.
  std::shared_ptr<ImeSwitcher> make() {
    switcher = ImeSwitcher::create({.platform = make_xkb_input_sources(groups, keys),
                                    .dispatcher = make_serial_dispatcher(), .clock = clock,
                                    .read_hotkey = [](std::string_view id) -> std::expected<SymbolicHotkey, ImeError> {
                                      return SymbolicHotkey{.flags = 0x40000,
                                                            .key_code = static_cast<std::uint16_t>(id == "60" ? 49 : 50),
                                                            .enabled = true};
                                    }});
    return switcher;
  }
  // This waits for the switcher's reconcilers before the fixture's scripted groups, clock and key
  // backend are released.
  void TearDown() override {
    if (switcher) switcher->wait_for_reconcilers();
  }

  std::shared_ptr<sim::SteppingClock> clock = std::make_shared<sim::SteppingClock>();
  std::shared_ptr<ScriptedXkbGroups> groups = std::make_shared<ScriptedXkbGroups>();
  std::shared_ptr<sim::RecordingBackend> keys = std::make_shared<sim::RecordingBackend>(clock);
  std::shared_ptr<ImeSwitcher> switcher;
};

// With de, jp, us, kr and group 2 current, the current layout is "us", which reads as English.
// Korean locks group 3 and Japanese locks group 1. Toggling from Japanese returns to English at
// group 2, which gives the lock sequence {3, 1, 2}.
TEST_F(XkbSources, EachLanguageLocksItsGroup) {
  groups->layouts = {{"de", "jp", "us", "kr"}};
  groups->group = 2;
  auto switcher = make();
  EXPECT_EQ(switcher->current(), ImeLayout::English);
  EXPECT_EQ(switcher->switch_to(ImeLayout::Korean), ImeLayout::Korean);
  EXPECT_EQ(switcher->last_switch_method(), SwitchMethod::Selected);
  EXPECT_EQ(switcher->switch_to(ImeLayout::Japanese), ImeLayout::Japanese);
  EXPECT_EQ(switcher->toggle(), ImeLayout::English);
  EXPECT_EQ(groups->locks, (std::vector<int>{3, 1, 2}));
  EXPECT_TRUE(keys->keys().empty()) << "no shortcut for switches that took";
}

// The cases report XKB failures through the switcher's existing error texts. A group index of 3
// with three layouts, or a current layout that matches none of the languages (de), counts as an
// unreadable or unknown current source.
TEST_F(XkbSources, FailuresReadAsTheSwitchersErrors) {
  struct Case {
    const char* what;
    std::function<void(ScriptedXkbGroups&)> script;
    std::string error;
  } cases[] = {
      {"no group for the language", [](auto& g) { g.layouts = {{"us", "de"}}; },
       "input source not found: com.apple.inputmethod.Korean.2SetKorean"},
      {"the lock refused", [](auto& g) { g.lock_accepted = false; }, "TISSelectInputSource failed: OSStatus=-1"},
      {"no layouts named", [](auto& g) { g.layouts.reset(); }, "TISCopyCurrentKeyboardInputSource returned null"},
      {"the state unreadable", [](auto& g) { g.group.reset(); }, "TISCopyCurrentKeyboardInputSource returned null"},
      {"a group beyond the layouts", [](auto& g) { g.group = 3; }, "TISCopyCurrentKeyboardInputSource returned null"},
      {"another layout current", [](auto& g) { g.layouts = {{"de", "kr"}}; }, "unknown input source id: de"},
  };
  for (const auto& c : cases) {
    *groups = ScriptedXkbGroups{};
    // Each case changes only its one field of the freshly reset defaults.
    c.script(*groups);
    auto result = make()->switch_to(ImeLayout::Korean);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().to_string(), c.error) << c.what;
  }
}

// The lock is accepted but the group stays at 0 ("us"), so verification fails. The switcher then
// presses both hotkeys, 49 first and then 50. It still reads English afterwards and reports the
// target and the actual source.
TEST_F(XkbSources, ALockTheServerIgnoresFallsBackToTheShortcutsThenFails) {
  groups->lock_ignored = true;
  auto result = make()->switch_to(ImeLayout::Korean);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "IME switch failed after all fallbacks (target=com.apple.inputmethod.Korean.2SetKorean, "
            "actual=com.apple.keylayout.ABC)");
  auto pressed = keys->keys();
  // The six events are two shortcuts of three events each: a key down, a key up, and a
  // FlagsChanged release of Control.
  ASSERT_EQ(pressed.size(), 6u) << "previous, then next: each a down, an up and its Control's release";
  EXPECT_EQ(pressed[0].vkey, 49);
  EXPECT_TRUE(pressed[0].down);
  EXPECT_EQ(pressed[0].flags, 0x40000u);
  EXPECT_EQ(pressed[2].vkey, vkey::kControl);
  EXPECT_EQ(pressed[2].type, EventType::FlagsChanged);
  EXPECT_FALSE(pressed[2].down);
  EXPECT_EQ(pressed[3].vkey, 50);
  // Unverified is recorded even though the whole switch failed.
  EXPECT_EQ(switcher->last_switch_method(), SwitchMethod::Unverified);
}

}  // namespace
}  // namespace quillmere_input::ime
