#include "unlock_shortcut.hpp"

#include <QGuiApplication>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace quillmere_shell {
namespace {

// The modifier bit (Mod1..Mod5) whose keys include one of `keysyms`, or 0.
std::uint16_t modifier_of(Display* display, std::initializer_list<KeySym> keysyms) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  std::uint16_t found = 0;
  for (int mod = Mod1MapIndex; mod <= Mod5MapIndex && !found; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
      if (!code) continue;
      const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
      for (KeySym wanted : keysyms) {
        if (sym == wanted) found = static_cast<std::uint16_t>(1u << mod);
      }
    }
  }
  XFreeModifiermap(map);
  return found;
}

}  // namespace

UnlockShortcut::UnlockShortcut(std::function<void()> pressed) : pressed_(std::move(pressed)) {}

UnlockShortcut::~UnlockShortcut() { release(); }

bool UnlockShortcut::grab() {
  if (grabbed_) return true;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return false;
  Display* display = x11->display();
  xcb_connection_t* c = x11->connection();
  const std::uint16_t alt = modifier_of(display, {XK_Alt_L, XK_Alt_R, XK_Meta_L});
  const std::uint16_t super = modifier_of(display, {XK_Super_L, XK_Super_R});
  keycode_ = static_cast<std::uint8_t>(XKeysymToKeycode(display, XK_l));
  if (!alt || !super || !keycode_) return false;
  required_ = static_cast<std::uint16_t>(ControlMask | alt | super);
  // Passive grabs match the modifier state exactly: one grab for every set of
  // the other modifiers (Shift, Caps Lock, Num Lock …) on top of the three.
  std::vector<std::uint16_t> others;
  for (std::uint16_t bit = ShiftMask; bit <= Mod5Mask; bit = static_cast<std::uint16_t>(bit << 1)) {
    if (!(required_ & bit)) others.push_back(bit);
  }
  modifier_sets_.clear();
  for (std::uint32_t subset = 0; subset < (1u << others.size()); ++subset) {
    std::uint16_t mods = required_;
    for (std::size_t i = 0; i < others.size(); ++i) {
      if (subset & (1u << i)) mods = static_cast<std::uint16_t>(mods | others[i]);
    }
    modifier_sets_.push_back(mods);
  }
  const xcb_window_t root = x11->display() ? DefaultRootWindow(display) : 0;
  for (std::uint16_t mods : modifier_sets_) {
    xcb_grab_key(c, 1, root, mods, keycode_, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  }
  xcb_flush(c);
  QCoreApplication::instance()->installNativeEventFilter(this);
  grabbed_ = true;
  return true;
}

void UnlockShortcut::release() {
  if (!grabbed_) return;
  grabbed_ = false;
  QCoreApplication::instance()->removeNativeEventFilter(this);
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return;
  xcb_connection_t* c = x11->connection();
  const xcb_window_t root = DefaultRootWindow(x11->display());
  for (std::uint16_t mods : modifier_sets_) xcb_ungrab_key(c, keycode_, root, mods);
  xcb_flush(c);
}

bool UnlockShortcut::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  const std::uint8_t kind = event->response_type & 0x7f;
  if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
  auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
  if (key->detail != keycode_ || (key->state & required_) != required_) return false;
  if (kind == XCB_KEY_PRESS) pressed_();
  return true;
}

}  // namespace quillmere_shell
