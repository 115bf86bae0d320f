// Events through XTest reach a real X client on an Xvfb the test starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "quillmere_input/injector.hpp"
#include "quillmere_input/keymap.hpp"
#include "quillmere_input/linux.hpp"
#include "quillmere_input_sim/recording_backend.hpp"
#include "x11_fixture.hpp"

#include <X11/Xlib.h>  // after the others: its macros clash with their names
#include <X11/keysym.h>

namespace quillmere_input::testing {
namespace {

constexpr int kWidth = 1280, kHeight = 800;

class X11Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb = new quillmere_test::XvfbServer(kWidth, kHeight); }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }

  X11Input()
      : injector(InjectorParts{.events = make_x11_event_backend(xvfb->display()),
                               .apps = make_x11_app_source(xvfb->display()),
                               .input_sources = std::make_shared<sim::SimInputSources>(),
                               .clock = quillmere_base::Clock::system(),
                               .own_pid = static_cast<std::int32_t>(getpid())}) {}

  InjectResult key(std::uint16_t scan, KeyDirection direction, std::uint8_t modifiers = 0) {
    return injector.inject_input({.scan_code = scan, .direction = direction, .modifiers = modifiers});
  }

  // Reads the next press or release line of the window.
  std::string next_button(TestWindow& window) {
    while (auto line = window.next()) {
      if (line->rfind("press", 0) == 0 || line->rfind("release", 0) == 0) return *line;
    }
    return "";
  }

  static quillmere_test::XvfbServer* xvfb;
  Injector injector;
};
quillmere_test::XvfbServer* X11Input::xvfb = nullptr;

TEST_F(X11Input, ScanCodesTypeHiWithShift) {
  TestWindow window(xvfb->display(), QM_INPUT_TEST_WINDOW);
  ASSERT_TRUE(key(0x2A, KeyDirection::Press, kShiftBit));
  ASSERT_TRUE(key(0x23, KeyDirection::Press, kShiftBit));
  ASSERT_TRUE(key(0x23, KeyDirection::Release, kShiftBit));
  ASSERT_TRUE(key(0x2A, KeyDirection::Release, 0));
  ASSERT_TRUE(key(0x17, KeyDirection::Press));
  ASSERT_TRUE(key(0x17, KeyDirection::Release));
  // The viewer reports Shift without a Shift key event: the server is brought in line.
  ASSERT_TRUE(key(0x02, KeyDirection::Press, kShiftBit));
  ASSERT_TRUE(key(0x02, KeyDirection::Release, kShiftBit));
  ASSERT_TRUE(key(0x1E, KeyDirection::Press));  // and back without it
  ASSERT_TRUE(key(0x1E, KeyDirection::Release));
  EXPECT_EQ(window.typed(4), U"Hi!a");
}

TEST_F(X11Input, TextIsTypedAsUnicodeCharacters) {
  TestWindow window(xvfb->display(), QM_INPUT_TEST_WINDOW);
  // A client reads a re-mapped key map when it meets the key, and on a loaded
  // machine it may meet it after the next re-mapping: so each character that
  // needs a re-mapped key is seen by the window before the next is sent.
  ASSERT_TRUE(injector.inject_text("é"));
  EXPECT_EQ(window.typed(1), U"é");
  ASSERT_TRUE(injector.inject_text("안"));
  EXPECT_EQ(window.typed(1), U"안");
  ASSERT_TRUE(injector.inject_text("녕ok"));
  EXPECT_EQ(window.typed(3), U"녕ok");
}

// Chromium, for one, drops a Return that comes from a re-mapped spare key code.
TEST_F(X11Input, LineBreaksAndTabsInTextArePressedOnTheKeymapsOwnKeys) {
  Display* display = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(display, nullptr);
  const unsigned return_key = XKeysymToKeycode(display, XK_Return);
  const unsigned tab_key = XKeysymToKeycode(display, XK_Tab);
  XCloseDisplay(display);

  TestWindow window(xvfb->display(), QM_INPUT_TEST_WINDOW);
  ASSERT_TRUE(injector.inject_text("\xed\x95\x9c\n\t"));  // 한, a line break, a tab
  const auto hangul = window.next_key();
  const auto line_break = window.next_key();
  const auto tab = window.next_key();
  ASSERT_TRUE(hangul && line_break && tab);
  EXPECT_EQ(hangul->keysym, 0x0100D55Cu);
  EXPECT_EQ(line_break->keysym, static_cast<unsigned long>(XK_Return));
  EXPECT_EQ(line_break->key_code, return_key);
  EXPECT_EQ(tab->keysym, static_cast<unsigned long>(XK_Tab));
  EXPECT_EQ(tab->key_code, tab_key);
}

// Compose 가, click, type ㄴ: the click commits 가, so the window ends with
// 가ㄴ; retyping the syllable as 간 would delete a character at the new caret.
TEST_F(X11Input, ClickDuringKoreanCompositionLeavesTheTextIntact) {
  TestWindow window(xvfb->display(), QM_INPUT_TEST_WINDOW);
  injector.set_korean_ime_active(true);
  auto tap = [&](std::uint16_t scan) {
    ASSERT_TRUE(key(scan, KeyDirection::Press));
    ASSERT_TRUE(key(scan, KeyDirection::Release));
  };
  std::u32string text;
  // Each character is seen by the window before the next key re-maps a spare key code.
  tap(0x13);  // r: ㄱ
  ASSERT_TRUE(window.edit(text));
  tap(0x25);  // k: ⌫ 가
  ASSERT_TRUE(window.edit(text));
  ASSERT_EQ(text, U"가");
  MouseEvent click{.kind = MouseKind::Down, .x = 16384, .y = 16384};
  ASSERT_TRUE(injector.inject_mouse(click));
  click.kind = MouseKind::Up;
  ASSERT_TRUE(injector.inject_mouse(click));
  tap(0x1F);  // s
  ASSERT_TRUE(window.edit(text));
  EXPECT_EQ(text, U"가ㄴ");
}

TEST_F(X11Input, DoubleClickLandsOnThePixel) {
  TestWindow window(xvfb->display(), QM_INPUT_TEST_WINDOW);
  const MouseEvent down{.kind = MouseKind::Down, .x = 32768, .y = 16384};  // 640.0, 200.0
  MouseEvent up = down;
  up.kind = MouseKind::Up;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(injector.inject_mouse(down));
    ASSERT_TRUE(injector.inject_mouse(up));
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(next_button(window), "press 1 640 200");
    EXPECT_EQ(next_button(window), "release 1 640 200");
  }
  MouseEvent right{.kind = MouseKind::Down, .x = 0, .y = 65535, .button = MouseButton::Right};
  ASSERT_TRUE(injector.inject_mouse(right));
  right.kind = MouseKind::Up;
  ASSERT_TRUE(injector.inject_mouse(right));
  EXPECT_EQ(next_button(window), "press 3 0 799");
}

TEST_F(X11Input, ScrollBecomesWheelButtons) {
  TestWindow window(xvfb->display(), QM_INPUT_TEST_WINDOW);
  MouseEvent scroll{.kind = MouseKind::Scroll, .x = 16384, .y = 16384, .delta_y = 2};
  ASSERT_TRUE(injector.inject_mouse(scroll));
  scroll.delta_y = 0;
  scroll.delta_x = -1;
  ASSERT_TRUE(injector.inject_mouse(scroll));
  std::vector<std::string> buttons;
  for (int i = 0; i < 6; ++i) buttons.push_back(next_button(window));
  EXPECT_EQ(buttons, (std::vector<std::string>{"press 5 320 200", "release 5 320 200", "press 5 320 200",
                                               "release 5 320 200", "press 6 320 200", "release 6 320 200"}));
}

TEST_F(X11Input, PointerPositionAtTheDisplaysCorners) {
  ASSERT_TRUE(injector.inject_mouse({.kind = MouseKind::Move, .x = 0, .y = 0}));
  EXPECT_EQ(injector.pointer_position(), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
  ASSERT_TRUE(injector.inject_mouse({.kind = MouseKind::Move, .x = 65535, .y = 65535}));
  // The far corner is the last pixel, (1279, 799).
  const std::pair<std::uint16_t, std::uint16_t> far{
      static_cast<std::uint16_t>(std::lround((kWidth - 1) / double(kWidth) * 65535)),
      static_cast<std::uint16_t>(std::lround((kHeight - 1) / double(kHeight) * 65535))};
  EXPECT_EQ(injector.pointer_position(), far);
}

// A copy of the test window inside "<name>.app/Contents/MacOS/" with an Info.plist.
std::string make_app(const std::filesystem::path& dir, const std::string& name, const std::string& identifier) {
  const auto contents = dir / (name + ".app") / "Contents";
  std::filesystem::create_directories(contents / "MacOS");
  std::ofstream(contents / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleName</key><string>"
      << name << "</string><key>CFBundleIdentifier</key><string>" << identifier << "</string></dict></plist>\n";
  const auto exe = contents / "MacOS" / name;
  std::filesystem::copy_file(QM_INPUT_TEST_WINDOW, exe);
  return exe.string();
}

TEST_F(X11Input, AppBundleInFrontIsClassifiedByItsIdentifier) {
  quillmere_test::TempDir dir;
  struct Case {
    std::string identifier;
    bool forwards;
    bool windows_guest;
  };
  const Case cases[] = {{"org.example.quillmere.FakeViewer", false, false},
                        {"com.utmapp.UTM", true, false},
                        {"tv.parsec.www", true, true}};
  int n = 0;
  for (const auto& c : cases) {
    TestWindow app(xvfb->display(), make_app(dir.path(), "Foo" + std::to_string(n++), c.identifier),
                   {"--size", "200", "200"});
    set_active_window(xvfb->display(), app.id());
    // Each lookup is a fresh injector: the front application is cached for 250 ms.
    Injector fresh(InjectorParts{.events = make_x11_event_backend(xvfb->display()),
                                 .apps = make_x11_app_source(xvfb->display()),
                                 .clock = quillmere_base::Clock::system(),
                                 .own_pid = static_cast<std::int32_t>(getpid())});
    EXPECT_EQ(fresh.frontmost().frontmost_bundle_id(), c.identifier);
    EXPECT_EQ(fresh.keys_go_to_another_computer(), c.forwards);
    EXPECT_EQ(fresh.windows_guest_in_front(), c.windows_guest);
  }
}

TEST_F(X11Input, StackingOrderDecidesWithoutAnActiveWindowAndOwnWindowsAreSkipped) {
  TestWindow vm(xvfb->display(), QM_INPUT_TEST_WINDOW, {"--class", "VirtualBoxVM", "VirtualBox Machine"});
  // The host's own window on top of it, and named active.
  OwnWindow own(xvfb->display());
  set_active_window(xvfb->display(), own.id());
  EXPECT_TRUE(injector.windows_guest_in_front());
  EXPECT_EQ(injector.frontmost().frontmost_bundle_id(), std::nullopt);

  set_active_window(xvfb->display(), std::nullopt);
  Injector fresh(InjectorParts{.events = make_x11_event_backend(xvfb->display()),
                               .apps = make_x11_app_source(xvfb->display()),
                               .clock = quillmere_base::Clock::system(),
                               .own_pid = static_cast<std::int32_t>(getpid())});
  EXPECT_TRUE(fresh.windows_guest_in_front());
}

// The X server going away (a restart or a crash) fails the calls that meet it
// with the injector's usual errors instead of ending the process, and a server
// back on the same display name is opened again by the next call.
TEST(X11ServerLoss, InputFailsWhileTheServerIsGoneAndWorksOnceItIsBack) {
  quillmere_test::XvfbServer xvfb(kWidth, kHeight);
  auto apps = make_x11_app_source(xvfb.display());
  Injector injector(InjectorParts{.events = make_x11_event_backend(xvfb.display()),
                                  .apps = apps,
                                  .clock = quillmere_base::Clock::system(),
                                  .own_pid = static_cast<std::int32_t>(getpid())});
  auto window_classes = [&] {
    std::vector<std::string> classes;
    apps->visit_windows_front_to_back([&](const WindowInfo& window) {
      classes.push_back(window.wm_class);
      return true;
    });
    return classes;
  };
  auto type_a = [&]() -> InjectResult {
    if (auto down = injector.inject_input({.scan_code = 0x1E, .direction = KeyDirection::Press}); !down) return down;
    return injector.inject_input({.scan_code = 0x1E, .direction = KeyDirection::Release});
  };
  const std::vector<std::string> test_window{std::string("qm-test-window\0QmTestWindow", 27)};
  const MouseEvent centre{.kind = MouseKind::Move, .x = 32768, .y = 32768};

  {
    TestWindow window(xvfb.display(), QM_INPUT_TEST_WINDOW);
    ASSERT_TRUE(type_a());
    ASSERT_EQ(window.typed(1), U"a");
    ASSERT_TRUE(injector.inject_mouse(centre));
    ASSERT_EQ(window_classes(), test_window);
    xvfb.kill();
  }

  // The first calls meet the broken connections, the later ones find no server to open.
  EXPECT_EQ(window_classes(), std::vector<std::string>{});
  const std::pair<std::function<InjectResult()>, std::string> failures[] = {
      {type_a, "inject CGEventPost failed: CGEvent keyboard creation failed"},
      {type_a, "inject CGEventPost failed: CGEventSource creation failed (Accessibility permission may be required)"},
      {[&] { return injector.inject_mouse(centre); }, "inject CGEventPost failed: CGEvent mouse creation failed"},
  };
  for (const auto& [call, text] : failures) {
    const auto result = call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), text);
  }
  EXPECT_EQ(injector.pointer_position(), std::nullopt);
  EXPECT_EQ(window_classes(), std::vector<std::string>{});

  xvfb.restart();
  TestWindow window(xvfb.display(), QM_INPUT_TEST_WINDOW);
  ASSERT_TRUE(type_a());
  EXPECT_EQ(window.typed(1), U"a");
  ASSERT_TRUE(injector.inject_mouse(centre));
  EXPECT_EQ(injector.pointer_position(), (std::pair<std::uint16_t, std::uint16_t>{32768, 32768}));
  EXPECT_EQ(window_classes(), test_window);
}

}  // namespace
}  // namespace quillmere_input::testing
