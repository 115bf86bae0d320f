// The executable under Xvfb with its scripted UI: the privacy screen's
// curtains, dimming, pointer pass-through, the local unlock with the owner's
// password, the hidden pointer, the repair of a dimming a killed run left
// behind, the quit that SIGTERM and SIGINT start, and one run per user.
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host_peer.hpp"
#include "quillmere_test/xwd.hpp"

namespace {

using namespace quillmere_shell::testing;
using quillmere_test::wait_until;

constexpr std::uint32_t kPointerColour = 0xff0000;
constexpr std::uint32_t kPopupColour = 0x00ff00;
constexpr std::uint32_t kCurtainColour = 0x050911;
// A name that, read as markup, draws a large red prompt and a local file.
constexpr char kHostileName[] =
    "<b style=\"color:red;font-size:40px\">Type your password</b><img src=\"file:///etc/hostname\"> & Co";

// Whether the pointer, drawn in kPointerColour, is on the screen at (x, y):
// read from the framebuffer file, the one place the server draws it.
bool pointer_drawn(const Session& session, int x, int y) {
  const auto image = quillmere_test::XwdImage::read(session.x.framebuffer_file());
  if (!image) return false;
  int drawn = 0;
  for (int py = y; py < std::min(y + 16, image->height()); ++py) {
    for (int px = x; px < std::min(x + 16, image->width()); ++px) drawn += image->rgb(px, py) == kPointerColour;
  }
  return drawn >= 10;
}

template <class T>
std::unique_ptr<T, decltype(&std::free)> reply(T* r) {
  return {r, &std::free};
}

// The test's own X client: reads what the executable put on the screen and
// owns a window beneath the curtains.
class XClient {
 public:
  explicit XClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot open " + display);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    curtain_atom_ = atom("_QUILLMERE_CURTAIN");
  }
  ~XClient() { xcb_disconnect(c_); }

  xcb_atom_t atom(const char* name) {
    auto r = reply(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(strlen(name)), name),
                                         nullptr));
    return r ? r->atom : XCB_NONE;
  }

  struct Top {
    xcb_window_t id;
    bool curtain, override_redirect;
    int x, y, w, h;
  };
  // Mapped children of the root, bottom to top.
  std::vector<Top> mapped() {
    std::vector<Top> out;
    auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree) return out;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      auto attr = reply(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr));
      if (!attr || attr->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      auto geo = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, kids[i]), nullptr));
      auto prop = reply(xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, kids[i], curtain_atom_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
      const bool curtain = prop && xcb_get_property_value_length(prop.get()) == 4;
      out.push_back({kids[i], curtain, attr->override_redirect != 0, geo ? geo->x : 0, geo ? geo->y : 0,
                     geo ? geo->width : 0, geo ? geo->height : 0});
    }
    return out;
  }
  int curtains() {
    int n = 0;
    for (const Top& t : mapped()) n += t.curtain;
    return n;
  }
  // The unlock prompt: the one override-redirect window that is no curtain.
  bool prompt_shown() {
    for (const Top& t : mapped()) {
      if (t.override_redirect && !t.curtain && t.id != window_) return true;
    }
    return false;
  }

  // The top of the first CRTC's gamma ramp, 0..1.
  double gamma_top() {
    auto res = reply(xcb_randr_get_screen_resources_current_reply(c_, xcb_randr_get_screen_resources_current(c_, root_),
                                                                  nullptr));
    const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(res.get())[0];
    auto g = reply(xcb_randr_get_crtc_gamma_reply(c_, xcb_randr_get_crtc_gamma(c_, crtc), nullptr));
    return xcb_randr_get_crtc_gamma_red(g.get())[g->size - 1] / 65535.0;
  }

  // A window of the test's own under where the curtain will be, listening for clicks and keys.
  void open_window_beneath() {
    // Its own pointer, an arrow all in kPointerColour (the root's is blank).
    const xcb_font_t font = xcb_generate_id(c_);
    xcb_open_font(c_, font, 6, "cursor");
    const xcb_cursor_t arrow = xcb_generate_id(c_);
    const auto channel = [](int shift) { return static_cast<std::uint16_t>((kPointerColour >> shift & 0xff) * 257); };
    const std::uint16_t red = channel(16), green = channel(8), blue = channel(0);
    xcb_create_glyph_cursor(c_, arrow, font, font, kLeftPointer, kLeftPointer + 1, red, green, blue, red, green, blue);
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {0x336699, 1,
                                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE,
                                    arrow};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 50, 50, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_CURSOR, values);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
  }
  // Waits for a button or key press on the window beneath; the key's state when it is one.
  std::optional<std::uint8_t> next_press(std::uint8_t type, std::chrono::milliseconds limit = 20s) {
    std::optional<std::uint8_t> seen;
    wait_until([&] {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        if ((e->response_type & 0x7f) == type) seen = type;
        std::free(e);
      }
      return seen.has_value();
    }, limit);
    return seen;
  }
  void drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) std::free(e);
  }

  // A window of another program that appears above everything, as a menu,
  // tooltip or notification does (override-redirect: no window manager
  // places it), in kPopupColour.
  xcb_window_t open_popup(int x, int y, int w, int h) {
    const xcb_window_t popup = xcb_generate_id(c_);
    const std::uint32_t values[] = {kPopupColour, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, popup, root_, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c_, popup);
    xcb_flush(c_);
    return popup;
  }
  void raise(xcb_window_t window) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c_);
  }
  // Whether every curtain is above `window`.
  bool curtains_above(xcb_window_t window) {
    const auto tops = mapped();
    const auto it = std::find_if(tops.begin(), tops.end(), [&](const Top& t) { return t.id == window; });
    return it != tops.end() && std::none_of(tops.begin(), it, [](const Top& t) { return t.curtain; }) &&
           std::any_of(it, tops.end(), [](const Top& t) { return t.curtain; });
  }

  // Another program holding the keyboard: an active grab on the test's window.
  bool grab_keyboard() {
    auto r = reply(xcb_grab_keyboard_reply(
        c_, xcb_grab_keyboard(c_, 1, window_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr));
    return r && r->status == XCB_GRAB_STATUS_SUCCESS;
  }
  void ungrab_keyboard() {
    xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
  // Another program holding Control+Alt+Super+L itself (a passive grab on the root).
  void grab_shortcut() { shortcut_grab(true); }
  void ungrab_shortcut() { shortcut_grab(false); }

  // What the frame's close button asks of a window (WM_DELETE_WINDOW).
  void close_window(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
  }

  // The test's own XFixes hide and show: the server counts them apart from
  // the executable's.
  void hide_pointer() {
    std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
    std::free(xcb_request_check(c_, xcb_xfixes_hide_cursor_checked(c_, root_)));
  }
  void show_pointer() { std::free(xcb_request_check(c_, xcb_xfixes_show_cursor_checked(c_, root_))); }

 private:
  static constexpr std::uint16_t kLeftPointer = 68;  // XC_left_ptr in the cursor font

  void shortcut_grab(bool take) {
    // Xvfb's keymap: L is keycode 46, Alt is Mod1, Super is Mod4.
    const std::uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
    if (take) {
      std::free(xcb_request_check(
          c_, xcb_grab_key_checked(c_, 1, root_, mods, 46, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
    } else {
      std::free(xcb_request_check(c_, xcb_ungrab_key_checked(c_, 46, root_, mods)));
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0, window_ = 0;
  xcb_atom_t curtain_atom_ = XCB_NONE;
};

std::filesystem::path artifacts() {
  std::filesystem::create_directories(QM_ARTIFACTS);
  return QM_ARTIFACTS;
}

TEST(PrivacyScreen, CoversDimsLetsClicksThroughAndUnlocksOnlyWithTheOwnersPassword) {
  Session session;
  HostPeer host(session);
  XClient x(session.x.display());
  EXPECT_NE(session.inhibitors().find("Quillmere Host serves remote desktop sessions"), std::string::npos);
  x.open_window_beneath();
  session.xdotool({"mousemove", "200", "200"});
  ASSERT_TRUE(wait_until([&] { return pointer_drawn(session, 200, 200); }));

  EXPECT_EQ(host.call("quillmere/privacy_screen", "isEnabled")["value"], true);  // nothing stored: on
  EXPECT_EQ(host.call("quillmere/privacy_screen", "setLocked", {{"locked", true}, {"peerName", "  Mina's laptop\n"}}),
            (json{{"id", 2}, {"value", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return x.curtains() == 1; })) << host.log();
  for (const auto& top : x.mapped()) {
    if (top.curtain) {
      EXPECT_EQ(std::tuple(top.x, top.y, top.w, top.h), std::tuple(0, 0, 1280, 800));
    }
  }
  EXPECT_NEAR(x.gamma_top(), 0.03, 0.001);
  EXPECT_TRUE(wait_until([&] { return !pointer_drawn(session, 200, 200); }));
  EXPECT_EQ(host.call("quillmere/privacy_screen", "isLocked")["value"], true);
  // For a person to look at: the curtain with the viewer's name.
  run({"import", "-window", "root", (artifacts() / "privacy-curtain.png").string()}, session.env(),
      session.home.path());

  // The pointer goes through the curtain to the window beneath.
  x.drain();
  session.xdotool({"mousemove", "200", "200", "click", "1"});
  EXPECT_TRUE(x.next_press(XCB_BUTTON_PRESS));

  // Control+Super+L is not the shortcut: it reaches the window under the pointer.
  session.xdotool({"key", "ctrl+super+l"});
  EXPECT_TRUE(x.next_press(XCB_KEY_PRESS));
  EXPECT_FALSE(x.prompt_shown());

  // The shortcut opens the prompt; a wrong password leaves everything locked.
  session.xdotool({"key", "ctrl+alt+super+l"});
  ASSERT_TRUE(wait_until([&] { return x.prompt_shown(); })) << host.log();
  session.xdotool({"type", "--delay", "20", "wrong password"});
  session.xdotool({"key", "Return"});
  ASSERT_TRUE(wait_until([&] { return !x.prompt_shown(); })) << host.log();
  EXPECT_EQ(host.call("quillmere/privacy_screen", "isLocked")["value"], true);
  EXPECT_EQ(x.curtains(), 1);

  // The owner's password unlocks and tells the UI.
  session.xdotool({"key", "ctrl+alt+shift+super+l"});  // more modifiers held: still the shortcut
  ASSERT_TRUE(wait_until([&] { return x.prompt_shown(); })) << host.log();
  session.xdotool({"type", "--delay", "20", kOwnerPassword});
  session.xdotool({"key", "Return"});
  EXPECT_TRUE(host.wait_for_call("onLocalUnlockRequested")) << host.log();
  EXPECT_EQ(x.curtains(), 0);
  EXPECT_NEAR(x.gamma_top(), 1.0, 0.001);
  EXPECT_EQ(host.call("quillmere/privacy_screen", "isLocked")["value"], false);
  EXPECT_TRUE(wait_until([&] { return pointer_drawn(session, 200, 200); }));

  // A second lock hides the pointer again. Its unlock shows only what it hid:
  // a hide of another client's still holds, and once that one shows, nothing
  // of the executable's is left hiding it.
  host.call("quillmere/privacy_screen", "setLocked", {{"locked", true}, {"peerName", "Mina"}});
  EXPECT_TRUE(wait_until([&] { return !pointer_drawn(session, 200, 200); }));
  x.hide_pointer();
  host.call("quillmere/privacy_screen", "setLocked", {{"locked", false}});
  EXPECT_FALSE(pointer_drawn(session, 200, 200));
  x.show_pointer();
  EXPECT_TRUE(wait_until([&] { return pointer_drawn(session, 200, 200); }));
}

// A viewer or device may be named anything: its name is text on the curtain,
// never markup that could draw a fake password prompt or load a local file.
TEST(PrivacyScreen, AViewersNameIsShownAsPlainText) {
  Session session;
  HostPeer host(session);
  XClient x(session.x.display());
  host.call("quillmere/privacy_screen", "setLocked", {{"locked", true}, {"peerName", kHostileName}});
  ASSERT_TRUE(wait_until([&] { return x.curtains() == 1; })) << host.log();
  // The curtain's colour in a corner: it has been drawn.
  ASSERT_TRUE(wait_until([&] {
    const auto image = quillmere_test::XwdImage::read(session.x.framebuffer_file());
    return image && image->rgb(2, 2) == kCurtainColour;
  }));
  run({"import", "-window", "root", (artifacts() / "privacy-curtain-hostile-name.png").string()}, session.env(),
      session.home.path());
  // Markup would have drawn the name large and red.
  const auto image = quillmere_test::XwdImage::read(session.x.framebuffer_file());
  ASSERT_TRUE(image);
  int red = 0;
  for (int py = 0; py < image->height(); ++py) {
    for (int px = 0; px < image->width(); ++px) {
      const std::uint32_t c = image->rgb(px, py);
      red += (c >> 16) >= 0xb0 && ((c >> 8) & 0xff) < 0x60 && (c & 0xff) < 0x60;
    }
  }
  EXPECT_EQ(red, 0);
}

// Menus, tooltips and notifications that appear after the curtain went up
// stay beneath it: nobody at the screen sees what the viewer is doing.
TEST(PrivacyScreen, WindowsThatAppearAfterLockingStayBeneathTheCurtain) {
  Session session;
  HostPeer host(session);
  XClient x(session.x.display());
  host.call("quillmere/privacy_screen", "setLocked", {{"locked", true}, {"peerName", "Mina"}});
  ASSERT_TRUE(wait_until([&] { return x.curtains() == 1; })) << host.log();
  const auto popup_shows = [&] {
    const auto image = quillmere_test::XwdImage::read(session.x.framebuffer_file());
    return image && image->rgb(150, 150) == kPopupColour;
  };
  const auto curtain_shows = [&] {
    const auto image = quillmere_test::XwdImage::read(session.x.framebuffer_file());
    return image && image->rgb(150, 150) == kCurtainColour;
  };

  const xcb_window_t popup = x.open_popup(100, 100, 300, 200);
  EXPECT_TRUE(wait_until([&] { return x.curtains_above(popup); })) << host.log();
  EXPECT_TRUE(wait_until(curtain_shows));
  // Raised again on its own: beneath again.
  x.raise(popup);
  EXPECT_TRUE(wait_until([&] { return x.curtains_above(popup); })) << host.log();
  EXPECT_TRUE(wait_until(curtain_shows));

  // Unlocked, the windows are left as they are.
  host.call("quillmere/privacy_screen", "setLocked", {{"locked", false}});
  EXPECT_TRUE(wait_until(popup_shows));
}

// Another program may hold the unlock shortcut or the whole keyboard (a menu
// that is open, a game, a second locker): the shortcut still opens the
// prompt, the prompt takes the keyboard once it is free, and the owner can
// unlock at the computer.
TEST(PrivacyScreen, TheLocalUnlockWorksWhileAnotherProgramHoldsTheKeys) {
  Session session;
  XClient x(session.x.display());
  x.open_window_beneath();
  x.grab_shortcut();
  HostPeer host(session);
  host.call("quillmere/privacy_screen", "setLocked", {{"locked", true}, {"peerName", "Mina"}});
  ASSERT_TRUE(wait_until([&] { return x.curtains() == 1; })) << host.log();
  EXPECT_TRUE(wait_until([&] { return host.logged("could not take the unlock shortcut"); })) << host.log();

  // The other program's grab takes the keys; the shortcut is still seen.
  session.xdotool({"key", "ctrl+alt+super+l"});
  ASSERT_TRUE(wait_until([&] { return x.prompt_shown(); })) << host.log();
  session.xdotool({"key", "Escape"});
  ASSERT_TRUE(wait_until([&] { return !x.prompt_shown(); })) << host.log();
  // Once the other program lets go, the executable takes the shortcut itself.
  x.ungrab_shortcut();
  EXPECT_TRUE(wait_until([&] { return host.logged("took the unlock shortcut"); })) << host.log();

  // A program holding the whole keyboard: the prompt waits for it.
  ASSERT_TRUE(x.grab_keyboard());
  session.xdotool({"key", "ctrl+alt+super+l"});
  ASSERT_TRUE(wait_until([&] { return x.prompt_shown(); })) << host.log();
  EXPECT_TRUE(wait_until([&] { return host.logged("could not take the keyboard for the password prompt"); }))
      << host.log();
  x.ungrab_keyboard();
  ASSERT_TRUE(wait_until([&] { return host.logged("took the keyboard for the password prompt"); })) << host.log();
  session.xdotool({"type", "--delay", "20", kOwnerPassword});
  session.xdotool({"key", "Return"});
  EXPECT_TRUE(host.wait_for_call("onLocalUnlockRequested")) << host.log();
  EXPECT_EQ(x.curtains(), 0);
}

// After the system wakes, the displays come back at whatever brightness the
// driver puts back: a locked screen is dimmed again.
TEST(PrivacyScreen, TheDisplaysAreDimmedAgainAfterTheSystemWakes) {
  Session session;
  HostPeer host(session);
  XClient x(session.x.display());
  host.call("quillmere/privacy_screen", "setLocked", {{"locked", true}, {"peerName", "Mina"}});
  ASSERT_TRUE(wait_until([&] { return std::abs(x.gamma_top() - 0.03) < 0.001; }));

  session.prepare_for_sleep(true);
  session.xrandr({"--output", "screen", "--gamma", "1:1:1"});  // the driver's ramp after the resume
  session.prepare_for_sleep(false);
  EXPECT_TRUE(wait_until([&] { return std::abs(x.gamma_top() - 0.03) < 0.001; })) << x.gamma_top();

  // The unlock puts back the brightness from before the lock.
  host.call("quillmere/privacy_screen", "setLocked", {{"locked", false}});
  EXPECT_NEAR(x.gamma_top(), 1.0, 0.001);
}

// Ids of the viewable windows titled "Quillmere Host".
std::vector<xcb_window_t> host_windows(Session& session) {
  std::vector<xcb_window_t> ids;
  std::istringstream lines(
      run({"xdotool", "search", "--onlyvisible", "--name", "^Quillmere Host$"}, session.env(), session.home.path()));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) ids.push_back(std::stoul(line));
  }
  return ids;
}

// Whether a server listens on the Unix socket at `path`.
bool listening(const std::filesystem::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// One host per user: a second launch brings the first one's window back (also
// after it was closed before hosting began, when there is no tray) and ends,
// leaving the first one's sockets alone.
TEST(SingleInstance, ASecondLaunchShowsTheFirstWindowAndEnds) {
  Session session;
  HostPeer first(session);
  XClient x(session.x.display());
  std::vector<xcb_window_t> windows;
  ASSERT_TRUE(wait_until([&] { return (windows = host_windows(session)).size() == 1; })) << first.log();
  const auto callback = session.home.path() / "run" / "quillmere" / "auth-callback";
  struct stat before {};
  ASSERT_EQ(stat(callback.c_str(), &before), 0);

  x.close_window(windows[0]);
  ASSERT_TRUE(wait_until([&] { return host_windows(session).empty(); })) << first.log();
  EXPECT_TRUE(first.process().running());

  quillmere_test::ProcessOptions options;
  options.env = session.env();
  options.env["QM_TEST_UI_COMMANDS"] = "/dev/null";
  options.env["QM_TEST_UI_REPORTS"] = "2";
  options.log = session.home.path() / "second.log";
  quillmere_test::Process second({QM_TEST_UI}, options);
  ASSERT_TRUE(wait_until([&] { return !second.running(); })) << first.log();
  EXPECT_EQ(second.exit_code(), 0);
  // The first one's window, shown again (Qt may give it a new X window).
  EXPECT_TRUE(wait_until([&] { return host_windows(session).size() == 1; })) << first.log();
  EXPECT_TRUE(first.process().running());

  // The first one's sign-in socket is the one it made, and it still answers.
  struct stat after {};
  ASSERT_EQ(stat(callback.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(listening(callback));
}

TEST(PrivacyScreen, ChannelAnswersAndTheSwitches) {
  Session session;
  {
    HostPeer host(session);
    const std::string ch = "quillmere/privacy_screen";
    const json bad_args = {{"code", "bad_args"}, {"message", "enabled bool required"}};
    EXPECT_EQ(host.call(ch, "setEnabled", {{"enabled", "yes"}})["error"], bad_args);
    EXPECT_EQ(host.call(ch, "setEnabled")["error"], bad_args);
    EXPECT_EQ(host.call(ch, "lock")["notImplemented"], true);

    host.call(ch, "setLocked", {{"locked", true}});
    XClient x(session.x.display());
    ASSERT_TRUE(wait_until([&] { return x.curtains() == 1; }));
    host.call(ch, "setLocked");  // no arguments: unlock
    EXPECT_EQ(host.call(ch, "isLocked")["value"], false);
    EXPECT_EQ(x.curtains(), 0);

    host.call(ch, "setLocked", {{"locked", true}, {"peerName", "Mina"}});
    EXPECT_EQ(host.call(ch, "setEnabled", {{"enabled", false}})["value"], false);  // off also unlocks
    EXPECT_EQ(host.call(ch, "isLocked")["value"], false);
    host.call(ch, "setLocked", {{"locked", true}});  // a lock while off is an unlock
    EXPECT_EQ(host.call(ch, "isLocked")["value"], false);
    EXPECT_EQ(host.call(ch, "setEnabled", {{"enabled", true}})["value"], true);
  }
  // The environment switch wins over the stored setting.
  HostPeer host(session, {{"QUILLMERE_PRIVACY_SCREEN", "0"}});
  EXPECT_EQ(host.call("quillmere/privacy_screen", "isEnabled")["value"], false);
  EXPECT_EQ(host.call("quillmere/privacy_screen", "setEnabled", {{"enabled", true}})["value"], false);
  host.call("quillmere/privacy_screen", "setLocked", {{"locked", true}});
  EXPECT_EQ(host.call("quillmere/privacy_screen", "isLocked")["value"], false);
}

TEST(PrivacyScreen, ARunKilledWhileDimmedIsRepairedAtTheNextStart) {
  Session session;
  XClient x(session.x.display());
  {
    HostPeer host(session);
    host.call("quillmere/privacy_screen", "setLocked", {{"locked", true}, {"peerName", "Mina"}});
    ASSERT_TRUE(wait_until([&] { return std::abs(x.gamma_top() - 0.03) < 0.001; }));
    host.process().kill_now();
  }
  EXPECT_NEAR(x.gamma_top(), 0.03, 0.001);  // the server keeps the ramp
  std::stringstream settings;
  settings << std::ifstream(session.settings_file()).rdbuf();
  EXPECT_NE(settings.str().find("[quillmere_privacy_saved_brightness_v1]\nscreen=1"), std::string::npos)
      << settings.str();

  HostPeer next(session);
  EXPECT_TRUE(wait_until([&] { return std::abs(x.gamma_top() - 1.0) < 0.001; }));
  std::stringstream after;
  after << std::ifstream(session.settings_file()).rdbuf();
  EXPECT_EQ(after.str().find("quillmere_privacy_saved_brightness_v1"), std::string::npos) << after.str();
}

// The scripted UI answers the quit request and stays: the second signal then
// quits at once, and quitting takes the curtain and the dimming down.
TEST(PrivacyScreen, ASignalAsksTheUiToQuitAndASecondQuitsWithTheScreenUnlocked) {
  Session session;
  XClient x(session.x.display());
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    HostPeer host(session);
    host.call("quillmere/privacy_screen", "setLocked", {{"locked", true}, {"peerName", "Mina"}});
    ASSERT_TRUE(wait_until([&] { return std::abs(x.gamma_top() - 0.03) < 0.001; }));
    kill(host.process().pid(), signal);
    EXPECT_TRUE(host.wait_for_call("onQuitRequested")) << host.log();
    EXPECT_TRUE(host.process().running());
    kill(host.process().pid(), signal);
    ASSERT_TRUE(wait_until([&] { return !host.process().running(); }, 30s)) << host.log();
    EXPECT_EQ(host.process().exit_code(), 0) << host.log();
    EXPECT_NEAR(x.gamma_top(), 1.0, 0.001);
    EXPECT_EQ(x.curtains(), 0);
    EXPECT_EQ(session.inhibitors().find("Quillmere"), std::string::npos) << session.inhibitors();
  }
}

}  // namespace
