// Events through XTest. Keys are physical: a macOS virtual key code becomes
// the evdev key code of the same key (X key code = evdev + 8), so the host's
// own layout decides the character, as on a real keyboard. Unicode characters
// are typed through spare key codes re-mapped to the character's keysym.
//
// Two connections: one posts events, the other reads the pointer and the
// displays. Typing new characters waits between key-map changes, and the
// cursor forwarder reads the pointer every 16 ms; neither may wait for the other.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <quillmere_base/log.hpp>

#include "quillmere_input/keymap.hpp"
#include "quillmere_input/linux.hpp"
#include "quillmere_x11/connection.hpp"

namespace quillmere_input {
namespace {

const quillmere_base::log::Logger log{"quillmere_input::platform::x11"};

constexpr int kEvdevOffset = 8;
// Spare key codes stay mapped to the characters they typed last, so a
// character typed again costs no re-mapping. Not every empty code: other
// programs that type through spares (xdotool) need one too.
constexpr std::size_t kMaxSpareKeycodes = 16;
constexpr std::int32_t kPixelsPerWheelClick = 20;
constexpr std::int32_t kMaxWheelClicks = 100;  // per axis and event: a huge delta must not spin for ages
constexpr auto kRemapSettle = std::chrono::milliseconds(25);

// macOS virtual key code → evdev key code (0: none).
constexpr std::array<std::uint8_t, 127> build_evdev_table() {
  std::array<std::uint8_t, 127> t{};
  const std::pair<int, int> pairs[] = {
      {0, 30}, {1, 31}, {2, 32}, {3, 33}, {4, 35}, {5, 34}, {6, 44}, {7, 45}, {8, 46}, {9, 47},
      {11, 48}, {12, 16}, {13, 17}, {14, 18}, {15, 19}, {16, 21}, {17, 20}, {18, 2}, {19, 3},
      {20, 4}, {21, 5}, {22, 7}, {23, 6}, {24, 13}, {25, 10}, {26, 8}, {27, 12}, {28, 9}, {29, 11},
      {30, 27}, {31, 24}, {32, 22}, {33, 26}, {34, 23}, {35, 25}, {36, 28}, {37, 38}, {38, 36},
      {39, 40}, {40, 37}, {41, 39}, {42, 43}, {43, 51}, {44, 53}, {45, 49}, {46, 50}, {47, 52},
      {48, 15}, {49, 57}, {50, 41}, {51, 14}, {53, 1}, {54, 126}, {55, 125}, {56, 42}, {57, 58},
      {58, 56}, {59, 29}, {60, 54}, {61, 100}, {62, 97}, {76, 96},
      {122, 59}, {120, 60}, {99, 61}, {118, 62}, {96, 63}, {97, 64}, {98, 65}, {100, 66},
      {101, 67}, {109, 68}, {103, 87}, {111, 88},
      {115, 102}, {126, 103}, {116, 104}, {123, 105}, {124, 106}, {119, 107}, {125, 108},
      {121, 109}, {117, 111},
  };
  for (auto [vkey, evdev] : pairs) t[vkey] = static_cast<std::uint8_t>(evdev);
  return t;
}
constexpr auto kEvdev = build_evdev_table();

// The modifier keys whose server state is brought in line with an event's flags.
struct ModifierGroup {
  std::uint64_t flag;
  std::uint64_t left_bit, right_bit;
  KeyCode left, right;
};
constexpr ModifierGroup kGroups[] = {
    {flag::kShift, flag::kLeftShift, flag::kRightShift, 42 + kEvdevOffset, 54 + kEvdevOffset},
    {flag::kControl, flag::kLeftControl, flag::kRightControl, 29 + kEvdevOffset, 97 + kEvdevOffset},
    {flag::kOption, flag::kLeftOption, flag::kRightOption, 56 + kEvdevOffset, 100 + kEvdevOffset},
    {flag::kCommand, flag::kLeftCommand, flag::kRightCommand, 125 + kEvdevOffset, 126 + kEvdevOffset},
};

KeySym keysym_for(char32_t ch) {
  switch (ch) {
    case U'\r':
    case U'\n': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return ch;
  return 0x01000000 | ch;
}

// Every key-map change sends each client a MappingNotify, wanted or not. Ours
// are never read, so they are dropped instead of piling up in Xlib's queue.
void drop_queued_events(Display* display) {
  while (XEventsQueued(display, QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
}

unsigned x_button(std::uint8_t button) {
  switch (button) {
    case 1: return Button3;
    case 2: return Button2;
    default: return Button1;
  }
}

class X11EventBackend final : public EventBackend {
 public:
  explicit X11EventBackend(std::optional<std::string> name) : name_(std::move(name)), x_(name_), reader_(name_) {}
  ~X11EventBackend() override {
    std::lock_guard lock(mutex_);
    if (!x_.is_open()) return;
    // Give the borrowed key codes back.
    for (const auto& spare : spares_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display(), spare.code, 2, none, 1);
    }
  }

  bool source_available() override {
    std::lock_guard lock(mutex_);
    return open();
  }

  bool post(const PostedEvent& event) override {
    std::lock_guard lock(mutex_);
    if (!open()) return false;
    const bool made = std::visit([&](const auto& e) { return post_locked(e); }, event);
    // A server that went away shows itself here at the latest, when the requests
    // are sent. A pointer event is waited for, so that a read on the other
    // connection right after it finds the pointer where the event put it.
    if (!x_.lost()) {
      if (std::holds_alternative<KeyEvent>(event)) {
        XFlush(display());
      } else {
        XSync(display(), False);
      }
      drop_queued_events(display());
    }
    const bool connected = still_connected();
    return made && connected;
  }

  std::optional<Rect> display_bounds(std::uint32_t id) override {
    std::lock_guard lock(read_mutex_);
    if (!open_reader()) return std::nullopt;
    auto bounds = bounds_locked(id);
    if (reader_.close_if_lost()) return std::nullopt;
    drop_queued_events(reader_.get());
    return bounds;
  }

  std::optional<Point> pointer_location() override {
    std::lock_guard lock(read_mutex_);
    if (!open_reader()) return std::nullopt;
    Display* d = reader_.get();
    Window root_return, child;
    int root_x, root_y, win_x, win_y;
    unsigned mask;
    const bool on_this_screen =
        XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    if (reader_.close_if_lost() || !on_this_screen) return std::nullopt;
    drop_queued_events(d);
    return Point{static_cast<double>(root_x), static_cast<double>(root_y)};
  }

 private:
  Display* display() const { return x_.get(); }

  bool open() {
    if (x_.is_open()) return true;
    if (!x_.open()) {
      if (open_failed_.first()) log.warn("cannot open X display {}", name_.value_or(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
      return false;
    }
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display(), &event_base, &error_base, &major, &minor)) {
      if (!x_.lost()) log.warn("X display has no XTEST extension; input cannot be injected");
      x_.close();
      return false;
    }
    // Injected events must not be held back by a local grab.
    XTestGrabControl(display(), True);
    find_spare_keycodes();
    if (!still_connected()) return false;
    open_failed_.reset();
    return true;
  }

  bool open_reader() {
    if (reader_.is_open()) return true;
    if (!reader_.open()) return false;
    int rr_event, rr_error;
    reader_randr_ = XRRQueryExtension(reader_.get(), &rr_event, &rr_error);
    return !reader_.close_if_lost();
  }

  // After the calls of an operation: a connection that broke meanwhile is
  // closed, with what belonged to that server, so the next operation opens
  // the display again.
  bool still_connected() {
    if (!x_.close_if_lost()) return true;
    spares_.clear();
    unicode_down_.reset();
    last_spare_typed_.reset();
    return false;
  }

  void find_spare_keycodes() {
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(display(), &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(display(), static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!map) return;
    for (int code = max_code; code >= min_code && spares_.size() < kMaxSpareKeycodes; --code) {
      bool empty = true;
      for (int i = 0; i < per_code; ++i) empty = empty && map[(code - min_code) * per_code + i] == NoSymbol;
      if (empty) spares_.push_back(Spare{static_cast<KeyCode>(code)});
    }
    XFree(map);
    if (spares_.empty()) log.warn("no spare X key code: Unicode characters cannot be typed");
  }

  // A spare key code that types `keysym`: one already re-mapped to it, else
  // the least recently used spare, re-mapped.
  //
  // Clients take in a changed key map when they get to its notice, some (Chromium)
  // only on a later turn of their event loop, and read a key pressed before that
  // with the code's previous character. So after a re-mapping the key waits until
  // the change is kRemapSettle old. Xlib clients fetch a change only when they look
  // up the next key, and lose a change that arrives while they fetch the one
  // before: so a re-mapping also waits until the last key typed on a spare is
  // kRemapSettle old, or a slow client reads the next character as NoSymbol.
  // Characters already on a spare cost nothing.
  std::optional<KeyCode> spare_for(KeySym keysym) {
    if (spares_.empty()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    auto oldest = spares_.begin();
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if (it->keysym == keysym) {
        it->used = now;
        return it->code;
      }
      if (it->used < oldest->used) oldest = it;
    }
    if (last_spare_typed_) {
      XFlush(display());
      std::this_thread::sleep_until(*last_spare_typed_ + kRemapSettle);
    }
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(display(), oldest->code, 2, syms, 1);
    XSync(display(), False);
    if (x_.lost()) return std::nullopt;
    oldest->keysym = keysym;
    oldest->used = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRemapSettle);
    return oldest->code;
  }

  // A line break, tab, backspace, escape or delete goes to the keymap's own key
  // for it, which types the same in every group and level: Chromium, for one,
  // drops a Return that comes from a re-mapped spare key code.
  std::optional<KeyCode> own_key_for(KeySym keysym) {
    switch (keysym) {
      case XK_Return:
      case XK_Tab:
      case XK_BackSpace:
      case XK_Escape:
      case XK_Delete:
        break;
      default:
        return std::nullopt;
    }
    const KeyCode code = XKeysymToKeycode(display(), keysym);
    if (code == 0 || XkbKeycodeToKeysym(display(), code, 0, 0) != keysym) return std::nullopt;
    return code;
  }

  // Presses or releases a key of Unicode text, noting when a spare was last typed on.
  void typed_on(KeyCode code, Bool press) {
    XTestFakeKeyEvent(display(), code, press, CurrentTime);
    const bool spare = std::ranges::any_of(spares_, [&](const Spare& s) { return s.code == code; });
    if (spare) last_spare_typed_ = std::chrono::steady_clock::now();
  }

  // Presses or releases modifier keys until the server's state matches the flags.
  void sync_modifiers(std::uint64_t flags) {
    char keys[32] = {};
    XQueryKeymap(display(), keys);
    if (x_.lost()) return;
    auto down = [&](KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; };
    for (const auto& group : kGroups) {
      const bool any = flags & group.flag;
      const bool want_right = any && (flags & group.right_bit);
      const bool want_left = any && ((flags & group.left_bit) || !want_right);
      if (down(group.left) != want_left) XTestFakeKeyEvent(display(), group.left, want_left, CurrentTime);
      if (down(group.right) != want_right) XTestFakeKeyEvent(display(), group.right, want_right, CurrentTime);
    }
  }

  bool post_locked(const KeyEvent& e) {
    if (e.unicode_key) {
      if (!e.down) {
        if (unicode_down_) typed_on(*unicode_down_, False);
        unicode_down_.reset();
        return true;
      }
      const KeySym keysym = keysym_for(e.unicode);
      auto code = own_key_for(keysym);
      if (!code) code = spare_for(keysym);
      if (!code) return false;
      typed_on(*code, True);
      unicode_down_ = *code;
      return true;
    }
    if (e.vkey >= kEvdev.size() || kEvdev[e.vkey] == 0) return false;
    const KeyCode code = static_cast<KeyCode>(kEvdev[e.vkey] + kEvdevOffset);
    if (e.flags_set && e.type != EventType::FlagsChanged) sync_modifiers(e.flags);
    if (x_.lost()) return false;
    XTestFakeKeyEvent(display(), code, e.down, CurrentTime);
    return true;
  }

  bool post_locked(const PointerEvent& e) {
    // A press or release comes where the event says. A move to where the
    // pointer already is produces no motion, so a release is never turned
    // into the end of a drag.
    XTestFakeMotionEvent(display(), DefaultScreen(display()), static_cast<int>(e.point.x),
                         static_cast<int>(e.point.y), CurrentTime);
    switch (e.type) {
      case EventType::LeftMouseDown:
      case EventType::RightMouseDown:
      case EventType::OtherMouseDown:
        XTestFakeButtonEvent(display(), x_button(e.button), True, CurrentTime);
        break;
      case EventType::LeftMouseUp:
      case EventType::RightMouseUp:
      case EventType::OtherMouseUp:
        XTestFakeButtonEvent(display(), x_button(e.button), False, CurrentTime);
        break;
      default:
        break;
    }
    return true;
  }

  void click_wheel(std::int32_t pixels, unsigned positive_button, unsigned negative_button) {
    if (pixels == 0) return;
    const std::int64_t magnitude = std::abs(static_cast<std::int64_t>(pixels));
    const auto clicks = std::clamp<std::int64_t>(magnitude / kPixelsPerWheelClick, 1, kMaxWheelClicks);
    const unsigned button = pixels > 0 ? positive_button : negative_button;
    for (std::int64_t i = 0; i < clicks && !x_.lost(); ++i) {
      XTestFakeButtonEvent(display(), button, True, CurrentTime);
      XTestFakeButtonEvent(display(), button, False, CurrentTime);
    }
  }

  bool post_locked(const ScrollEvent& e) {
    // Positive wheel 1 scrolls up (button 4), positive wheel 2 scrolls left (button 6).
    click_wheel(e.wheel1, 4, 5);
    click_wheel(e.wheel2, 6, 7);
    return true;
  }

  // On the reader connection.
  std::optional<Rect> bounds_locked(std::uint32_t id) {
    Display* d = reader_.get();
    const Window root = DefaultRootWindow(d);
    const Rect whole{0, 0, static_cast<double>(DisplayWidth(d, DefaultScreen(d))),
                     static_cast<double>(DisplayHeight(d, DefaultScreen(d)))};
    if (!reader_randr_) return id == 0 ? std::optional(whole) : std::nullopt;
    std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> res(XRRGetScreenResourcesCurrent(d, root),
                                                                               &XRRFreeScreenResources);
    if (!res) return id == 0 ? std::optional(whole) : std::nullopt;
    auto crtc_rect = [&](RROutput output) -> std::optional<Rect> {
      if (reader_.lost()) return std::nullopt;
      std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> info(XRRGetOutputInfo(d, res.get(), output),
                                                                        &XRRFreeOutputInfo);
      if (!info || !info->crtc) return std::nullopt;
      std::unique_ptr<XRRCrtcInfo, decltype(&XRRFreeCrtcInfo)> crtc(XRRGetCrtcInfo(d, res.get(), info->crtc),
                                                                     &XRRFreeCrtcInfo);
      if (!crtc || crtc->width == 0 || crtc->height == 0) return std::nullopt;
      return Rect{static_cast<double>(crtc->x), static_cast<double>(crtc->y), static_cast<double>(crtc->width),
                  static_cast<double>(crtc->height)};
    };
    if (id != 0) {
      for (int i = 0; i < res->noutput; ++i) {
        if (res->outputs[i] == id) return crtc_rect(res->outputs[i]);
      }
      return std::nullopt;
    }
    if (RROutput primary = XRRGetOutputPrimary(d, root)) {
      if (auto rect = crtc_rect(primary)) return rect;
    }
    for (int i = 0; i < res->noutput; ++i) {
      if (auto rect = crtc_rect(res->outputs[i])) return rect;
    }
    return whole;
  }

  std::optional<std::string> name_;
  std::mutex mutex_;  // every Xlib call on x_
  quillmere_x11::Connection x_;
  std::mutex read_mutex_;  // every Xlib call on reader_
  quillmere_x11::Connection reader_;
  bool reader_randr_ = false;
  struct Spare {
    KeyCode code;
    KeySym keysym = NoSymbol;
    std::chrono::steady_clock::time_point used{};
  };
  std::vector<Spare> spares_;
  std::optional<KeyCode> unicode_down_;
  std::optional<std::chrono::steady_clock::time_point> last_spare_typed_;
  quillmere_base::log::Once open_failed_;
};

}  // namespace

std::shared_ptr<EventBackend> make_x11_event_backend(std::optional<std::string> display) {
  return std::make_shared<X11EventBackend>(std::move(display));
}

}  // namespace quillmere_input
