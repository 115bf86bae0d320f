#include <set>

#include "fixture.hpp"
#include "quillmere_input/keymap.hpp"

namespace quillmere_input::testing {
namespace {

TEST(TextStrokes, UsKeysAndTwoSetSequences) {
  EXPECT_EQ(ascii_stroke(U'H'), (Stroke{0x23, true}));
  EXPECT_EQ(ascii_stroke(U'i'), (Stroke{0x17, false}));
  EXPECT_EQ(ascii_stroke(U'!'), (Stroke{0x02, true}));
  EXPECT_EQ(ascii_stroke(U'~'), (Stroke{0x29, true}));
  EXPECT_EQ(ascii_stroke(U'"'), (Stroke{0x28, true}));
  EXPECT_EQ(ascii_stroke(U'\n'), (Stroke{0x1C, false}));
  EXPECT_EQ(ascii_stroke(U'\t'), (Stroke{0x0F, false}));
  EXPECT_EQ(ascii_stroke(U'é'), std::nullopt);
  int with_key = 0;
  for (char32_t c = 9; c <= 122; ++c) with_key += base_scan(c).has_value();
  EXPECT_EQ(with_key, 51);

  char scratch[8];
  EXPECT_EQ(hangul_two_set_keys(U'한', scratch), "gks");
  EXPECT_EQ(hangul_two_set_keys(U'뷁', scratch), "qnpfr");
  EXPECT_EQ(hangul_two_set_keys(U'ㅘ', scratch), "hk");
  EXPECT_EQ(hangul_two_set_keys(U'ㄳ', scratch), "rt");
  EXPECT_EQ(hangul_two_set_keys(U'a', scratch), "");
}

class Text : public InjectorTest {
 protected:
  // Each stroke as "+name"/"-name" for key downs and ups, "|" for a pause of 2 ms or more.
  std::string strokes() const {
    std::string out;
    std::optional<quillmere_base::Clock::TimePoint> last;
    for (const auto& r : events->recorded()) {
      if (last && r.at - *last >= std::chrono::milliseconds(2)) out += "|";
      last = r.at;
      const auto& key = std::get<KeyEvent>(r.event);
      out += key.down ? "+" : "-";
      out += key.unicode_key ? "U" : std::to_string(key.vkey);
      out += " ";
    }
    return out;
  }
  // The virtual key codes whose last posted event was a press.
  std::set<std::uint16_t> down_keys() const {
    std::set<std::uint16_t> down;
    for (const auto& key : events->keys()) {
      if (key.unicode_key) continue;
      if (key.down) {
        down.insert(key.vkey);
      } else {
        down.erase(key.vkey);
      }
    }
    return down;
  }
};

TEST_F(Text, OrdinaryApplicationGetsUnicodeCharacters) {
  ASSERT_TRUE(injector->inject_text("Hi!"));
  EXPECT_EQ(events->typed(), U"Hi!");
  EXPECT_EQ(strokes(), "+U -U +U -U +U -U ");
  ASSERT_TRUE(injector->inject_text(""));
  EXPECT_EQ(events->keys().size(), 6u);
}

TEST_F(Text, RemoteDesktopClientGetsKeyStrokes) {
  front_virtual_machine();
  ASSERT_TRUE(injector->inject_text("Hi!"));
  // Shift 56, H 4, I 34, 1 18; a pause after every stroke.
  EXPECT_EQ(strokes(), "+56 +4 -4 -56 |+34 -34 |+56 +18 -18 -56 ");
  for (const auto& key : events->keys()) EXPECT_FALSE(key.unicode_key);
}

TEST_F(Text, HangulAndOtherCharactersAsKeys) {
  front_virtual_machine();
  struct Case {
    const char* text;
    const char* strokes;
  };
  const Case cases[] = {
      {"한", "+5 -5 |+40 -40 |+1 -1 "},         // g k s
      {"ㅘ", "+4 -4 |+40 -40 "},                // h k
      {"ㄲ", "+56 +15 -15 -56 "},               // Shift+r
      {"é", "+U -U "},                          // no key: one Unicode character
      {"\r\n", "+36 -36 "},                     // one line break, one Enter
      {"a\nb", "+0 -0 |+36 -36 |+11 -11 "},
  };
  for (const auto& c : cases) {
    events->clear();
    ASSERT_TRUE(injector->inject_text(c.text));
    EXPECT_EQ(strokes(), c.strokes) << c.text;
  }
}

TEST_F(Text, CarriageReturnLineFeedIsOneLineBreakInUnicodeToo) {
  ASSERT_TRUE(injector->inject_text("a\r\nb\n"));
  EXPECT_EQ(events->typed(), U"a\rb\n");
}

// Whatever post fails, no key the strokes pressed stays down untracked: it is
// released at once, or left to the watchdog, which releases it at session end.
TEST_F(Text, AFailedPostLeavesNoKeyDown) {
  // "Ab": Shift down, A down, A up, Shift up, B down, B up.
  for (std::size_t failures : {1u, 2u}) {  // two: the release that follows a failure fails too
    for (std::size_t n = 0; n < 6; ++n) {
      events->clear();
      injector = make(std::nullopt);
      front_virtual_machine();
      for (std::size_t i = 0; i < failures; ++i) events->fail_post(n + i);
      EXPECT_FALSE(injector->inject_text("Ab")) << "post " << n;

      std::set<std::uint16_t> tracked;
      for (std::uint16_t scan : injector->watchdog_pressed_keys()) tracked.insert(*windows_scan_to_mac_vkey(scan));
      EXPECT_EQ(down_keys(), tracked) << "post " << n << ", " << failures << " failing: " << strokes();
      injector->handle_session_end();
      EXPECT_TRUE(down_keys().empty()) << "post " << n << ", " << failures << " failing: " << strokes();
    }
  }
}

// A stop (the session ended) cuts the text between two characters: the
// character being typed is finished, nothing after it is typed, no key stays down.
TEST_F(Text, AStopEndsTheTextAfterTheCharacterBeingTyped) {
  struct Case {
    const char* name;
    bool as_keys;
    std::size_t stop_after_posts;
    const char* strokes;
  };
  const Case cases[] = {
      {"unicode, stop at the second character's press", false, 3, "+U -U +U -U "},
      {"keys, stop at A's press under Shift", true, 2, "+56 +0 -0 -56 "},
      {"stop before anything is typed", false, 0, ""},
  };
  for (const auto& c : cases) {
    events->clear();
    injector = make(std::nullopt);
    if (c.as_keys) front_virtual_machine();
    std::stop_source stop;
    if (c.stop_after_posts == 0) stop.request_stop();
    events->after_post([&](std::size_t recorded) {
      if (recorded == c.stop_after_posts) stop.request_stop();
    });
    EXPECT_TRUE(injector->inject_text("Abc", stop.get_token())) << c.name;
    events->after_post(nullptr);
    EXPECT_EQ(strokes(), c.strokes) << c.name;
    EXPECT_TRUE(down_keys().empty()) << c.name;
    EXPECT_TRUE(injector->watchdog_pressed_keys().empty()) << c.name;
  }
}

TEST_F(Text, FirstFailureEndsTheText) {
  front_virtual_machine();
  events->fail_post(2);  // the press of "b"
  {
    auto r = injector->inject_text("abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "CGEvent keyboard creation failed");
  }
  EXPECT_EQ(strokes(), "+0 -0 ");
}

}  // namespace
}  // namespace quillmere_input::testing
