// The XKB-group X calls against a real X server (Xvfb, one group: it ignores
// keymaps with more), and what the input sources make of them.
#include <gtest/gtest.h>
// After gtest: Xlib's None macro would rename gtest's own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <set>

#include <quillmere_test/process.hpp>
#include <quillmere_test/services.hpp>

#include "quillmere_input/keymap.hpp"
#include "quillmere_input/linux.hpp"
#include "quillmere_input/xkb_groups.hpp"

namespace quillmere_input::ime {
namespace {

// Writes the server's rules names as a desktop does: five NUL-terminated strings.
void set_rules_names(const std::string& display_name, const std::string& layouts) {
  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_TRUE(display);
  const std::string names = std::string("evdev") + '\0' + "pc105" + '\0' + layouts + '\0' + '\0' + '\0';
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_XKB_RULES_NAMES", False), XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(names.data()), static_cast<int>(names.size()));
  XSync(display, False);
  XCloseDisplay(display);
}

TEST(XkbGroupsOnX, ReadTheLayoutsOfTheRulesNamesAndTheCurrentGroup) {
  quillmere_test::XvfbServer xvfb(320, 240);
  auto groups = make_x11_xkb_groups(xvfb.display());
  EXPECT_EQ(groups->group_layouts(), std::vector<std::string>{"us"});
  EXPECT_EQ(groups->current_group(), 0);
  EXPECT_TRUE(groups->lock_group(0));

  auto sources = make_xkb_input_sources(groups, nullptr);
  EXPECT_EQ(sources->current_source_id(), std::string(kEnglishSourceId));
  EXPECT_EQ(sources->select_source(kKoreanSourceId).error().to_string(),
            "input source not found: com.apple.inputmethod.Korean.2SetKorean");

  set_rules_names(xvfb.display(), "us,kr,jp");
  EXPECT_EQ(groups->group_layouts(), (std::vector<std::string>{"us", "kr", "jp"}));
  set_rules_names(xvfb.display(), "");
  EXPECT_EQ(groups->group_layouts(), std::nullopt);
}

// The shortcut fallback presses its key with the shortcut's modifiers; once
// its release is posted, no key of it is left down on the server.
TEST(XkbGroupsOnX, AShortcutPressLeavesNoKeyDown) {
  quillmere_test::XvfbServer xvfb(320, 240);
  auto sources = make_xkb_input_sources(make_x11_xkb_groups(xvfb.display()), make_x11_event_backend(xvfb.display()));
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_TRUE(display);
  auto keys_down = [&] {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    std::set<int> down;
    for (int code = 0; code < 256; ++code) {
      if ((keys[code / 8] >> (code % 8)) & 1) down.insert(code);
    }
    return down;
  };
  const int control_l = XKeysymToKeycode(display, XK_Control_L);
  const int shift_l = XKeysymToKeycode(display, XK_Shift_L);
  const int space = XKeysymToKeycode(display, XK_space);
  constexpr std::uint16_t kSpace = 49;
  const std::uint64_t control_shift = flag::kControl | flag::kShift;

  ASSERT_TRUE(sources->post_shortcut_key(kSpace, control_shift, true));
  EXPECT_TRUE(quillmere_test::wait_until([&] { return keys_down() == std::set<int>{control_l, shift_l, space}; }));
  ASSERT_TRUE(sources->post_shortcut_key(kSpace, control_shift, false));
  EXPECT_TRUE(quillmere_test::wait_until([&] { return keys_down().empty(); }))
      << "still down: " << testing::PrintToString(keys_down());
  XCloseDisplay(display);
}

TEST(XkbGroupsOnX, WithoutAServerNothingIsReadAndNoLockIsSent) {
  auto groups = make_x11_xkb_groups(":31999");
  EXPECT_EQ(groups->group_layouts(), std::nullopt);
  EXPECT_EQ(groups->current_group(), std::nullopt);
  EXPECT_FALSE(groups->lock_group(1));
}

}  // namespace
}  // namespace quillmere_input::ime
