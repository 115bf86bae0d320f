/*
 * Tests two-set Hangul composition and the injector's Korean mode, in which each key updates a
 * composition buffer and the injector retypes only the part of the screen text that changed, using
 * backspaces and Unicode posts. The Korean fixture turns the mode on, types keys far enough apart
 * to avoid pacing, and renders the recorded events as a string. The cases cover commits by space,
 * shortcuts, text, clicks and focus changes, pass-through keys, recovery after partial post
 * failures, and key pacing. A second fixture checks that input-source commands keep the Korean
 * flag and the post-switch wait in step with the host layout, including the switch back at session
 * end.
 */
#include <functional>

#include "fixture.hpp"
#include "quillmere_input/keymap.hpp"
#include <quillmere_base/log.hpp>

namespace quillmere_input::testing {
namespace {

// Scan codes of the two-set letters used below.
constexpr std::uint16_t D = 0x20, K = 0x25, S = 0x1F, U = 0x16, R = 0x13, A = 0x1E, C = 0x2E;
constexpr std::uint16_t kBackspace = 0x0E, kSpace = 0x39, kLeftShift = 0x2A;

// A final consonant moves to the next syllable when a vowel follows: "dkssu" gives 안녀. Uppercase R
// gives the doubled ㄲ, "rt" gives the cluster ㄳ, and "hk" gives the compound vowel ㅘ.
TEST(HangulBuffer, ComposesTwoSetKeys) {
  struct Case {
    const char* keys;
    std::u32string text;
  };
  const Case cases[] = {
      {"d", U"ㅇ"}, {"dk", U"아"}, {"dks", U"안"}, {"dkss", U"안ㄴ"}, {"dkssu", U"안녀"}, {"dkssud", U"안녕"},
      {"R", U"ㄲ"}, {"hk", U"ㅘ"}, {"rt", U"ㄳ"}, {"gks", U"한"}, {"dkdk", U"아아"},
  };
  for (const auto& c : cases) {
    HangulBuffer buffer;
    for (const char* k = c.keys; *k; ++k) ASSERT_TRUE(buffer.put(static_cast<char32_t>(*k)));
    EXPECT_EQ(buffer.text(), c.text) << c.keys;
  }
  HangulBuffer buffer;
  // Keys that are not jamo keys, such as uppercase A or a digit, are refused.
  EXPECT_FALSE(buffer.put(U'A'));
  EXPECT_FALSE(buffer.put(U'1'));
  for (char32_t k : U"dkss") buffer.put(k);
  // remove_last drops the trailing ㄴ of 안ㄴ, and after clear it returns false because nothing is
  // left.
  EXPECT_TRUE(buffer.remove_last());
  EXPECT_EQ(buffer.text(), U"안");
  buffer.clear();
  EXPECT_FALSE(buffer.remove_last());
}

class Korean : public InjectorTest {
 protected:
  // Every test in this fixture starts in Korean mode.
  Korean() { injector->set_korean_ime_active(true); }

  // Presses and releases each key, spaced so no pacing delays them.
  void type(std::initializer_list<std::uint16_t> scans, std::uint8_t modifiers = 0) {
    for (auto scan : scans) {
      // A 50 ms step keeps each press clear of the 12 ms Korean key gap, so the timestamps never
      // shift.
      clock->advance(std::chrono::milliseconds(50));
      ASSERT_TRUE(injector->inject_input(press(scan, modifiers)));
      ASSERT_TRUE(injector->inject_input(release(scan, modifiers)));
    }
  }

  // Backspaces as "⌫", key events of real keys as "+vkey"/"-vkey".
  std::u32string screen() const {
    // Injected backspaces carry no flags, while passed-through keys do. A real Backspace key
    // therefore prints as +51 and -51 instead of ⌫, and Unicode key-ups print nothing.
    std::u32string out;
    for (const auto& key : events->keys()) {
      if (key.unicode_key) {
        if (key.down) out.push_back(key.unicode);
      } else if (key.vkey == vkey::kDelete && !key.flags_set) {
        if (key.down) out += U"⌫";
      } else {
        out += key.down ? U"+" : U"-";
        for (char c : std::to_string(key.vkey)) out.push_back(static_cast<char32_t>(c));
      }
    }
    return out;
  }
};

// Each key posts only the changed tail: k deletes ㅇ and types 아. Continuing from 안, S types ㄴ, U
// turns 안ㄴ into 안녀 by deleting one character, and D turns 녀 into 녕. Backspace removes the last
// jamo, so 녕 becomes 녀.
TEST_F(Korean, LettersAreComposedAndRetypedByTheChangedTail) {
  type({D, K, S});
  EXPECT_EQ(screen(), U"ㅇ⌫아⌫안");
  events->clear();
  type({S, U, D});
  EXPECT_EQ(screen(), U"ㄴ⌫녀⌫녕");
  events->clear();
  type({kBackspace});
  EXPECT_EQ(screen(), U"⌫녀");
}

TEST_F(Korean, ShiftedJamoAndOtherShiftedLetters) {
  type({R}, kShiftBit);
  EXPECT_EQ(screen(), U"ㄲ");
  events->clear();
  injector->reset_korean_composer();
  type({D, K, S});
  events->clear();
  // The commit does not retype 안, and A is posted as Unicode text, not as vkey 0.
  type({A}, kShiftBit);  // Shift+A is not a jamo key: commits 안 and types "A"
  EXPECT_EQ(screen(), U"A");
}

// Space commits 안 and goes out as the real key 49. The next D starts a new syllable, so it needs
// no backspace.
TEST_F(Korean, SpaceCommitsAndIsARealKey) {
  type({D, K, S, kSpace, D});
  EXPECT_EQ(screen(), U"ㅇ⌫아⌫안+49-49ㅇ");
}

// Command+C passes through as vkey 8 and ends the composition. The following D therefore deletes
// nothing.
TEST_F(Korean, ShortcutsPassThroughWithTheirRelease) {
  type({D, K});
  events->clear();
  type({C}, kCommandBit);
  EXPECT_EQ(screen(), U"+8-8");  // C down and up unchanged; 아 stays as typed
  events->clear();
  type({D});
  EXPECT_EQ(screen(), U"ㅇ");  // a new stretch after the shortcut
}

// With no composition, Backspace is passed through as the real key.
TEST_F(Korean, BackspacePastTheCompositionIsARealKeyWithItsRelease) {
  type({kBackspace});
  EXPECT_EQ(screen(), U"+51-51");
}

// A key pressed in English mode goes out as a real key down, so its release is also posted as a
// real key up after the mode changes.
TEST_F(Korean, KeyPressedBeforeKoreanKeepsItsRelease) {
  injector->set_korean_ime_active(false);
  ASSERT_TRUE(injector->inject_input(press(A)));
  injector->set_korean_ime_active(true);
  ASSERT_TRUE(injector->inject_input(release(A)));
  EXPECT_EQ(screen(), U"+0-0");
}

// A lone Shift passes through and leaves the Hangul buffer active.
TEST_F(Korean, ModifierKeysPassThroughUntouched) {
  type({D});
  clock->advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(injector->inject_input(press(kLeftShift, kShiftBit)));
  ASSERT_TRUE(injector->inject_input(release(kLeftShift)));
  EXPECT_EQ(screen(), U"ㅇ+56-56");
  EXPECT_TRUE(injector->has_active_korean_buffer());
}

// With the forwarding client in front, S goes out as the real key vkey 1 and the composition is
// dropped.
TEST_F(Korean, ForwardingClientInFrontGetsTheKeysThemselves) {
  type({D, K});
  front_virtual_machine();
  events->clear();
  type({S});
  EXPECT_EQ(screen(), U"+1-1");
  EXPECT_FALSE(injector->has_active_korean_buffer());
}

// Typing U from 안ㄴ posts a backspace down (post 0) and up (post 1), and the Unicode 녀 down (post
// 2) fails. The injector tracks that only 안 was left on screen.
TEST_F(Korean, RetryAfterAPartialFailureCorrectsFromWhatWasTyped) {
  type({D, K, S, S});  // "안ㄴ" on screen
  events->clear();
  events->fail_post(2);  // ㄴ's backspace goes out, the Unicode 녀 does not
  clock->advance(std::chrono::milliseconds(50));
  auto r = injector->inject_input(press(U));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "unicode down failed");
  EXPECT_EQ(screen(), U"⌫");
  events->clear();
  // The application shows "안": the next key types 녕 and deletes nothing of it.
  type({D});
  // The buffer now reads 안녕 and the screen reads 안, so only 녕 is typed.
  EXPECT_EQ(screen(), U"녕");
}

// The first post fails, so nothing changes on screen, which still shows 아. The buffer has
// nonetheless taken the S. The next S makes the buffer 안ㄴ, and with no common prefix one backspace
// and the whole 안ㄴ are typed.
TEST_F(Korean, FailedFirstBackspaceRetriesTheWholeDifference) {
  type({D, K});
  events->clear();
  events->fail_post(0);
  clock->advance(std::chrono::milliseconds(50));
  EXPECT_FALSE(injector->inject_input(press(S)));
  EXPECT_EQ(screen(), U"");
  type({S});  // 안ㄴ: the application still shows 아
  EXPECT_EQ(screen(), U"⌫안ㄴ");
}

TEST_F(Korean, KeysAreTwelveMillisecondsApartInKoreanOnly) {
  {
    ASSERT_TRUE(injector->inject_input(press(D)));
    clock->advance(std::chrono::milliseconds(3));
    // The second key was pressed 3 ms after the first, but it goes out a full kKoreanKeyGap after
    // the first event.
    ASSERT_TRUE(injector->inject_input(press(K)));
  }
  auto recorded = events->recorded();
  ASSERT_GE(recorded.size(), 2u);
  EXPECT_EQ(recorded.back().at - recorded.front().at, Injector::kKoreanKeyGap);

  injector->set_korean_ime_active(false);
  events->clear();
  const auto start = clock->now();
  ASSERT_TRUE(injector->inject_input(press(D)));
  ASSERT_TRUE(injector->inject_input(press(K)));
  // The stepping clock has not moved, so no wait happened in English mode.
  EXPECT_EQ(clock->now(), start);
}

TEST_F(Korean, FirstKeyAfterASwitchWaitsOneHundredTwentyMilliseconds) {
  injector->set_korean_ime_active(false);
  injector->notify_ime_switch_completed();
  const auto switched = clock->now();
  {
    ASSERT_TRUE(injector->inject_input(press(A)));
    ASSERT_TRUE(injector->inject_input(release(A)));
  }
  const auto recorded = events->recorded();
  ASSERT_EQ(recorded.size(), 2u);
  // Only the first key after the switch is delayed by kAfterImeSwitch; its release goes out at the
  // same instant.
  EXPECT_EQ(recorded[0].at - switched, Injector::kAfterImeSwitch);
  EXPECT_EQ(recorded[1].at, recorded[0].at);  // only the first key waits
}

TEST_F(Korean, SwitchingTheFlagResetsTheComposition) {
  type({D, K});
  // Leaving Korean mode drops the buffer, so the later S starts a fresh ㄴ without a backspace.
  injector->set_korean_ime_active(false);
  EXPECT_FALSE(injector->has_active_korean_buffer());
  injector->set_korean_ime_active(true);
  events->clear();
  type({S});
  EXPECT_EQ(screen(), U"ㄴ");
}

TEST_F(Korean, TextInjectionCommitsThePendingSyllableFirst) {
  type({D, K});
  events->clear();
  // The text "!" goes out alone: the pending 아 is committed without being retyped.
  ASSERT_TRUE(injector->inject_text("!"));
  EXPECT_EQ(screen(), U"!");
  EXPECT_FALSE(injector->has_active_korean_buffer());
  events->clear();
  type({D});
  EXPECT_EQ(screen(), U"ㅇ");
}

// Compose 가, something moves the caret or the focus, type ㄴ: an input method
// commits 가 where it stands, so only ㄴ is typed at the new caret.
TEST_F(Korean, ClickOrFocusChangeCommitsTheComposition) {
  // The editor window is the baseline front window. The case for another window reuses it with a
  // different id.
  const WindowInfo editor{401, std::string("gedit\0Gedit", 11), 0x400001};
  struct Case {
    const char* name;
    std::function<void()> between;
    std::u32string after;
  };
  // With nothing in between, 가 plus ㄴ becomes 간 with one backspace. Mouse presses, releases and
  // right clicks commit 가, so only ㄴ is typed. A pointer move does not commit.
  const Case cases[] = {
      {"nothing", [] {}, U"⌫간"},
      {"press", [&] { ASSERT_TRUE(injector->inject_mouse({.kind = MouseKind::Down, .x = 100, .y = 100})); }, U"ㄴ"},
      {"release", [&] { ASSERT_TRUE(injector->inject_mouse({.kind = MouseKind::Up, .x = 100, .y = 100})); }, U"ㄴ"},
      {"right click",
       [&] {
         ASSERT_TRUE(injector->inject_mouse({.kind = MouseKind::Down, .x = 9, .y = 9, .button = MouseButton::Right}));
       },
       U"ㄴ"},
      {"pointer move", [&] { ASSERT_TRUE(injector->inject_mouse({.kind = MouseKind::Move, .x = 9, .y = 9})); }, U"⌫간"},
      {"other window in front",
       [&] {
         WindowInfo other = editor;
         other.id = 0x400002;
         apps->set_windows({other});
         // Advancing past the cache lifetime makes the injector see the new front window.
         clock->advance(Frontmost::kCacheFor);
       },
       U"ㄴ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restores the editor in front, waits out the cache and resets the composer, so no
    // case inherits state from the one before.
    apps->set_windows({editor});
    clock->advance(Frontmost::kCacheFor);
    injector->reset_korean_composer();
    type({R, K});
    c.between();
    events->clear();
    type({S});
    EXPECT_EQ(screen(), c.after);
  }
}

TEST_F(Korean, UnmappedKeyInKoreanPressChangesNothing) {
  // Calling the Korean press path directly with 0x1C returns this error and posts nothing.
  auto r = injector->inject_korean_press(press(0x1C));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no macOS key mapping for Windows scan code 0x1C");
  EXPECT_TRUE(events->events().empty());
}

}  // namespace
}  // namespace quillmere_input::testing

namespace quillmere_input::testing {
namespace {

using quillmere_protocol::ime::ImeLayout;
using quillmere_protocol::ime::SwitchTo;
using quillmere_protocol::ime::Toggle;

// The viewer's input-source commands keep the Korean flag and the key pacing in
// step with the host's layout, the session-end switch back to English included.
class InputSourceCommands : public InjectorTest {
 protected:
  // When the next key goes out, counted from now.
  quillmere_base::Clock::Duration next_key_delay() {
    // F1 passes through in both modes, so the measured delay reflects only pacing and not
    // composition.
    events->clear();
    const auto start = clock->now();
    EXPECT_TRUE(injector->inject_input(press(0x3B)));  // F1: passes through in either mode
    EXPECT_TRUE(injector->inject_input(release(0x3B)));
    return events->recorded().front().at - start;
  }
};

TEST_F(InputSourceCommands, TheKoreanFlagFollowsTheLayout) {
  // The switch sets the Korean flag and arms the post-switch wait for the next key.
  ASSERT_EQ(injector->handle_ime_command(SwitchTo{ImeLayout::Korean})->layout, ImeLayout::Korean);
  EXPECT_TRUE(injector->korean_ime_active());
  EXPECT_EQ(next_key_delay(), Injector::kAfterImeSwitch);

  // Already Korean: no change, so no wait before the next key.
  ASSERT_TRUE(injector->handle_ime_command(SwitchTo{ImeLayout::Korean}));
  EXPECT_TRUE(injector->korean_ime_active());
  // A second has passed, so any leftover wait has run out.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(next_key_delay(), quillmere_base::Clock::Duration{0});

  ASSERT_EQ(injector->handle_ime_command(Toggle{})->layout, ImeLayout::English);
  EXPECT_FALSE(injector->korean_ime_active());

  // A command that fails changes nothing.
  ASSERT_TRUE(injector->handle_ime_command(Toggle{}));
  sources->fail_commands(ImeError::source_not_found("com.apple.keylayout.ABC"));
  EXPECT_FALSE(injector->handle_ime_command(SwitchTo{ImeLayout::English}));
  EXPECT_TRUE(injector->korean_ime_active());
}

TEST_F(InputSourceCommands, SessionEndInKoreanClearsTheFlagWithTheSwitch) {
  struct Case {
    const char* name;
    ImeLayout host_at_end;  // someone at the host may have switched meanwhile
    std::size_t commands;
  };
  const Case cases[] = {{"still Korean", ImeLayout::Korean, 2}, {"switched back by hand", ImeLayout::English, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh input sources and a fresh injector, so the command counts start from
    // zero.
    sources = std::make_shared<sim::SimInputSources>();
    injector = make(std::nullopt);
    auto state = injector->handle_ime_command(SwitchTo{ImeLayout::Korean});
    ASSERT_TRUE(state);
    injector->track_ime_layout(state->layout);  // as the pipeline does
    sources->set_layout(c.host_at_end);
    injector->handle_session_end();
    // When the host is still Korean, the count is 2: the Korean switch plus the English switch at
    // session end. When someone already switched back by hand, only the first command is sent.
    EXPECT_EQ(sources->commands().size(), c.commands);
    EXPECT_FALSE(injector->korean_ime_active());
    // English letters are posted as keys again, not composed.
    events->clear();
    clock->advance(std::chrono::seconds(1));
    // In English mode D (0x20) goes out as one real key down, not as a Unicode post.
    ASSERT_TRUE(injector->inject_input(press(0x20)));
    ASSERT_EQ(events->keys().size(), 1u);
    EXPECT_FALSE(events->keys()[0].unicode_key);
  }
}

TEST_F(InputSourceCommands, ToggleWithAWindowsGuestInFrontTapsItsKoreanKeyFirst) {
  front_virtual_machine();
  quillmere_base::log::Capture logs;
  // With a Windows guest in front, the toggle first taps right Option, a down then an up, before
  // the host's source changes.
  ASSERT_EQ(injector->handle_ime_command(Toggle{})->layout, ImeLayout::Korean);
  const auto keys = events->keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (KeyEvent{.vkey = vkey::kRightOption, .down = true, .type = EventType::FlagsChanged,
                               .flags = flag::kNonCoalesced | flag::kOption | flag::kRightOption, .flags_set = true}));
  EXPECT_EQ(keys[1].vkey, vkey::kRightOption);
  EXPECT_FALSE(keys[1].down);

  // A tap that cannot be posted is logged; the host's own source still toggles.
  events->clear();
  // The tap's first post fails; the failure is logged and the host's toggle still goes through.
  events->fail_post(0);
  ASSERT_EQ(injector->handle_ime_command(Toggle{})->layout, ImeLayout::English);
  EXPECT_TRUE(logs.contains("한/영 for the Windows guest not sent: inject CGEventPost failed: CGEvent keyboard creation failed"));
}

}  // namespace
}  // namespace quillmere_input::testing
