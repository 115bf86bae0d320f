/*
 * Catches Control+Alt+Super+L in two ways. grab takes a passive key grab on the root window for
 * every modifier combination, seen through Qt's native event filter, and retries the combinations
 * another client holds on a timer. It also opens a second xcb connection that receives XInput 2
 * raw key events and tracks which keys are down. release undoes both. pressed_ may be called by
 * either path.
 */
#include "unlock_shortcut.hpp"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <quillmere_x11/xcb.hpp>

// After Qt's headers: Xlib's macros (Status, None …) break them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace quillmere_shell {
namespace {

// Half-second retry period for combinations another client still holds.
constexpr std::chrono::milliseconds kRetryInterval{500};

template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* reply) {
  // xcb replies and errors are malloc'd, so they are freed with std::free when the pointer goes
  // out of scope.
  return {reply, &std::free};
}

// The keycodes of the modifier (Control, Mod1..Mod5) at `index` of the modifier map.
std::vector<std::uint8_t> keys_of(XModifierKeymap* map, int index) {
  std::vector<std::uint8_t> keys;
  for (int k = 0; k < map->max_keypermod; ++k) {
    // modifiermap holds max_keypermod slots per modifier, and a zero slot is unused. For example,
    // with 4 slots per modifier, index 3 (Mod1) reads slots 12 to 15.
    if (const KeyCode code = map->modifiermap[index * map->max_keypermod + k]) keys.push_back(code);
  }
  return keys;
}

// The modifier index (Mod1..Mod5) whose keys include one of `keysyms`, or -1.
int modifier_of(Display* display, XModifierKeymap* map, std::initializer_list<KeySym> keysyms) {
  // Modifiers are searched from Mod1 to Mod5, and the first whose keys include a wanted keysym
  // wins.
  for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
    for (const std::uint8_t code : keys_of(map, mod)) {
      // Group 0, level 0: the key's unshifted symbol.
      const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
      if (std::ranges::find(keysyms, sym) != keysyms.end()) return mod;
    }
  }
  return -1;
}

}  // namespace

UnlockShortcut::UnlockShortcut(std::function<void()> pressed, SystemLog log)
    : pressed_(std::move(pressed)), log_(std::move(log)) {
  retry_.setInterval(kRetryInterval);
  connect(&retry_, &QTimer::timeout, this, [this] { grab_missing(); });
}

UnlockShortcut::~UnlockShortcut() { release(); }

bool UnlockShortcut::grab() {
  // A second call while active only reports whether every combination is held.
  if (active_) return missing_.empty();
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return false;
  Display* display = x11->display();
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return false;
  const int alt = modifier_of(display, map, {XK_Alt_L, XK_Alt_R, XK_Meta_L});
  const int super = modifier_of(display, map, {XK_Super_L, XK_Super_R});
  // The key lists are filled only when both modifiers were found; otherwise grab fails below.
  if (alt >= 0 && super >= 0) {
    control_keys_ = keys_of(map, ControlMapIndex);
    alt_keys_ = keys_of(map, alt);
    super_keys_ = keys_of(map, super);
  }
  XFreeModifiermap(map);
  // XKeysymToKeycode gives 0 when no key produces "l", which ends the grab.
  keycode_ = static_cast<std::uint8_t>(XKeysymToKeycode(display, XK_l));
  if (alt < 0 || super < 0 || !keycode_) return false;
  // A modifier index n maps to mask bit 1<<n. For example, with Alt at Mod1 (3) and Super at Mod4
  // (6), required_ is 0x4|0x8|0x40 = 0x4C.
  required_ = static_cast<std::uint16_t>(ControlMask | (1u << alt) | (1u << super));
  // Passive grabs match the modifier state exactly: one grab for every set of
  // the other modifiers (Shift, Caps Lock, Num Lock …) on top of the three.
  std::vector<std::uint16_t> others;
  // ShiftMask to Mod5Mask are the eight bits 0 to 7. Removing the three required bits leaves five,
  // so the next loop makes 2^5 = 32 combinations.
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
  // Every combination starts as missing, and grab_missing removes each one the server grants.
  missing_ = modifier_sets_;
  active_ = true;
  // The filter is installed before the grabs are requested, so events from a grab taken now
  // already reach it.
  QCoreApplication::instance()->installNativeEventFilter(this);
  // The raw watch is set up regardless of how many grabs succeed.
  watch_raw_keys();
  grab_missing();
  if (!missing_.empty()) {
    log_(
        QStringLiteral("could not take the unlock shortcut Control+Alt+Super+L: another program holds it; "
                       "trying again"));
    retry_.start();
  }
  return missing_.empty();
}

void UnlockShortcut::grab_missing() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!active_ || !x11) return;
  xcb_connection_t* c = x11->connection();
  const xcb_window_t root = DefaultRootWindow(x11->display());
  // Taken before the attempt, so the success line is logged only after a retry, not on a first
  // success.
  const bool retrying = retry_.isActive();
  std::vector<xcb_void_cookie_t> cookies;
  for (const std::uint16_t mods : missing_) {
    // All grab requests are queued before any is checked, and cookies[i] stays paired with
    // missing_[i].
    cookies.push_back(xcb_grab_key_checked(c, 1, root, mods, keycode_, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  // BadAccess: another client grabbed that combination first.
  std::vector<std::uint16_t> still_missing;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    // A non-null error (typically BadAccess) keeps that combination for the next retry.
    if (auto error = owned(xcb_request_check(c, cookies[i]))) still_missing.push_back(missing_[i]);
  }
  missing_ = std::move(still_missing);
  if (missing_.empty() && retrying) {
    retry_.stop();
    log_(QStringLiteral("took the unlock shortcut Control+Alt+Super+L"));
  }
}

void UnlockShortcut::release() {
  if (!active_) return;
  active_ = false;
  retry_.stop();
  close_raw();
  QCoreApplication::instance()->removeNativeEventFilter(this);
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return;
  xcb_connection_t* c = x11->connection();
  const xcb_window_t root = DefaultRootWindow(x11->display());
  for (std::uint16_t mods : modifier_sets_) {
    // Only the combinations actually granted are ungrabbed.
    if (std::ranges::find(missing_, mods) == missing_.end()) xcb_ungrab_key(c, keycode_, root, mods);
  }
  missing_.clear();
  // The ungrab requests are only queued until this flush.
  xcb_flush(c);
}

bool UnlockShortcut::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  // Masking with 0x7f drops the bit that marks events sent with SendEvent, so those match too.
  const std::uint8_t kind = event->response_type & 0x7f;
  if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
  auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
  // Extra modifiers are allowed; only the three required bits must be set. Returning true swallows
  // both the press and the release, so Qt sees neither.
  if (key->detail != keycode_ || (key->state & required_) != required_) return false;
  if (kind == XCB_KEY_PRESS) pressed_();
  return true;
}

void UnlockShortcut::watch_raw_keys() {
  // A connection of its own, so selecting raw events does not touch Qt's connection.
  auto display = quillmere_x11::open_xcb(std::nullopt);
  if (!display) return;
  xcb_connection_t* c = display->connection.get();
  const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c, &xcb_input_id);
  if (!xinput || !xinput->present) return;
  // 2.2 or later: raw events reach the root window also while another client holds a grab.
  auto version = owned(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  // Anything older than XInput 2.2 leaves the raw path off.
  if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2)) return;
  // One event mask head followed by the single 32-bit word of bits its mask_len of 1 announces.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
  if (owned(xcb_request_check(c, xcb_input_xi_select_events_checked(c, display->screen->root, 1, &mask.head)))) return;
  // The keys already held; from here on the raw events say which go down and up.
  auto keymap = owned(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
  down_.reset();
  for (std::size_t code = 0; keymap && code < down_.size(); ++code) {
    // The keymap is a 256-bit field, byte code/8 and bit code%8. For example, keycode 46 is bit 6
    // of byte 5.
    down_[code] = keymap->keys[code / 8] & (1u << (code % 8));
  }
  xinput_opcode_ = xinput->major_opcode;
  // raw_ now owns the connection; close_raw disconnects it.
  raw_ = display->connection.release();
  raw_notifier_ = new QSocketNotifier(xcb_get_file_descriptor(raw_), QSocketNotifier::Read, this);
  connect(raw_notifier_, &QSocketNotifier::activated, this, [this] { read_raw_keys(); });
  // What the set-up's round trips read into xcb's queue, where the notifier never sees it.
  read_raw_keys();
}

void UnlockShortcut::read_raw_keys() {
  bool shortcut = false;
  // Drains every event already queued before returning to the notifier.
  while (xcb_generic_event_t* event = xcb_poll_for_event(raw_)) {
    auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
    // Raw events arrive as generic events tagged with XInput's major opcode.
    if ((event->response_type & 0x7f) == XCB_GE_GENERIC && generic->extension == xinput_opcode_) {
      // Raw key press and release events share one layout.
      const auto code = static_cast<std::uint8_t>(reinterpret_cast<xcb_input_raw_key_press_event_t*>(event)->detail);
      if (generic->event_type == XCB_INPUT_RAW_KEY_PRESS) {
        // The chord is tested before the L key itself is marked down, so only keys held before
        // this press count.
        if (code == keycode_ && chord_down()) shortcut = true;
        down_[code] = true;
      } else if (generic->event_type == XCB_INPUT_RAW_KEY_RELEASE) {
        down_[code] = false;
      }
    }
    // xcb events are malloc'd, and each one is freed here whatever its kind.
    std::free(event);
  }
  // A broken connection ends only the raw path; the passive grabs stay.
  if (xcb_connection_has_error(raw_)) {
    close_raw();
    return;
  }
  // Called at most once per drain, even when the queue held several matching presses.
  if (shortcut) pressed_();
}

// Raw events carry no modifier state: whether a Control, an Alt and a Super
// key are held.
bool UnlockShortcut::chord_down() const {
  const auto held = [&](const std::vector<std::uint8_t>& keys) {
    return std::ranges::any_of(keys, [&](std::uint8_t code) { return down_[code]; });
  };
  // Any one key of each group is enough, for example the left Control with the right Alt.
  return held(control_keys_) && held(alt_keys_) && held(super_keys_);
}

void UnlockShortcut::close_raw() {
  // The notifier goes first, so it never watches a descriptor that xcb_disconnect has closed.
  delete raw_notifier_;
  raw_notifier_ = nullptr;
  if (raw_) xcb_disconnect(raw_);
  raw_ = nullptr;
}

}  // namespace quillmere_shell
