// Turning the local keyboard into the remote host's, over a keyboard event tap.
#include <algorithm>

#include <quillmere_base/log.hpp>
#include <quillmere_base/thread_name.hpp>

#include "quillmere_input/capture.hpp"
#include "quillmere_input/keymap.hpp"

namespace quillmere_input::capture {

namespace {

const quillmere_base::log::Logger log{"quillmere_input::capture::macos"};
const quillmere_base::log::Logger shortcut_log{"quillmere_input::ime::macos_capture"};

using quillmere_protocol::ime::ImeCommand;
using quillmere_protocol::ime::Toggle;
using quillmere_protocol::input::KeyDirection;
using quillmere_protocol::input::ScanCodeEvent;

// Each wait on the tap lasts at most this long, so stop_ is seen within about one slice.
constexpr std::chrono::milliseconds kTapSlice{250};

// modifier_byte shifts these right by 17, giving Shift bit 0, Control bit 1, Option bit 2 and
// Command bit 3. For example, kShift | kCommand = 0x120000 becomes 9.
constexpr std::uint64_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;

// The modifier byte as the viewer reports it: Shift, Control, Option, Command.
std::uint8_t modifier_byte(std::uint64_t flags) { return static_cast<std::uint8_t>((flags >> 17) & 0xF); }

// Whether a modifier key is down, from the device-dependent bits of the flags.
std::optional<bool> modifier_down(std::uint16_t key_code, std::uint64_t flags) {
  // Keys 55, 56, 58 and 59 count as down on their own device bit, or on the generic mask when the
  // paired key's device bit is clear. For key 56 with flags kShift alone, 0x2 and 0x4 are clear
  // and kShift is set, so it is down. Unlisted key codes give nullopt.
  auto bit = [&](std::uint64_t mask) { return (flags & mask) != 0; };
  switch (key_code) {
    case 54: return bit(0x10);
    case 55: return bit(0x8) || (bit(kCommand) && !bit(0x10));
    case 56: return bit(0x2) || (bit(kShift) && !bit(0x4));
    case 58: return bit(0x20) || (bit(kOption) && !bit(0x40));
    case 59: return bit(0x1) || (bit(kControl) && !bit(0x2000));
    case 60: return bit(0x4);
    case 61: return bit(0x40);
    case 62: return bit(0x2000);
    default: return std::nullopt;
  }
}

// Only a shortcut that was read and is enabled joins the list. Read failures and disabled
// shortcuts are logged and skipped, so the fixed entries are still added.
void read_system_shortcut(std::string_view id, const char* name, std::vector<SymbolicHotkey>& list) {
  auto hotkey = ime::read_hotkey(id);
  if (!hotkey) {
    shortcut_log.warn("macOS IME capture: could not read system {} shortcut: {}", name, hotkey.error().to_string());
  } else if (!hotkey->enabled) {
    shortcut_log.info("macOS IME capture: system {} shortcut is disabled", name);
  } else {
    shortcut_log.info("macOS IME capture: system {} shortcut key_code={} flags=0x{:x}", name, hotkey->key_code,
                      hotkey->flags);
    list.push_back(*hotkey);
  }
}

}  // namespace

// Matching compares key code and masked flags against every entry, so the order of the list has no
// effect on which events match.
std::vector<SymbolicHotkey> build_ime_shortcut_list(bool caps_lock) {
  std::vector<SymbolicHotkey> list;
  read_system_shortcut(ime::kPreviousInputSource, "previous-input-source", list);
  read_system_shortcut(ime::kNextInputSource, "next-input-source", list);
  list.push_back({.flags = kShift | kControl, .key_code = 49, .enabled = true});
  list.push_back({.flags = 0, .key_code = 54, .enabled = true});
  list.push_back({.flags = kControl, .key_code = 49, .enabled = true});
  list.push_back({.flags = kCommand, .key_code = 49, .enabled = true});
  shortcut_log.info(
      "macOS IME capture: Quillmere + Mac-layout shortcuts registered (Ctrl+Shift+Space, right ⌘, ⌃Space, ⌘Space)");
  if (caps_lock) {
    list.push_back({.flags = 0, .key_code = kCapsLockKeyCode, .enabled = true});
    shortcut_log.info("macOS IME capture: Caps Lock → ImeCommand::Toggle enabled");
  }
  return list;
}

ScanCapture::ScanCapture(bool caps_lock, std::shared_ptr<EventTap> tap, std::shared_ptr<quillmere_base::Clock> clock)
    : shortcuts_(build_ime_shortcut_list(caps_lock)), clock_(std::move(clock)) {
  // Computed once. A Caps Lock entry is present when caps_lock was set, or when a system shortcut
  // uses that key code.
  has_caps_entry_ = std::ranges::any_of(shortcuts_, [](const auto& s) { return s.key_code == kCapsLockKeyCode; });
  // The promise is shared, so it stays alive in the thread after the constructor returns. run sets
  // it exactly once, on either the failure or the success path.
  auto reported = std::make_shared<std::promise<bool>>();
  auto installed = reported->get_future();
  thread_ = std::thread([this, tap = std::move(tap), reported]() mutable { run(std::move(tap), *reported); });
  // The answer only tells the owner through installed(); a tap that is slow to come up is not waited for longer.
  installed.wait_for(std::chrono::seconds(2));
}

// The loop checks stop_ between slices, so the join waits up to about one kTapSlice plus any event
// being handled.
ScanCapture::~ScanCapture() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// installed_ is set before the promise is fulfilled, so an owner woken by the future sees true. It
// returns to false when the loop ends. Every event taken from the tap gets exactly one verdict.
void ScanCapture::run(std::shared_ptr<EventTap> tap, std::promise<bool>& reported) {
  quillmere_base::set_thread_name("quillmere-key-capture");
  if (!tap->install()) {
    log.error("MacOsScanCapture: CGEventTapCreate failed — enable Accessibility for quillmere_client");
    reported.set_value(false);
    return;
  }
  installed_ = true;
  reported.set_value(true);
  log.info("MacOsScanCapture: CGEventTap installed");
  while (!stop_) {
    if (auto event = tap->next(kTapSlice)) tap->verdict(handle(*event));
  }
  installed_ = false;
}

// Returns the previous state. Only a change from on to off releases the modifiers already sent
// down, so the remote host does not keep them held.
bool ScanCapture::set_forwarding(bool on) {
  bool was = forwarding_.exchange(on);
  if (was && !on) release_forwarded_modifiers();
  return was;
}

// With forwarding off every event passes locally. A matching shortcut is swallowed on both down
// and up. Only the down first releases forwarded modifiers and then sends Toggle, so the remote
// host sees the modifiers up before the toggle.
TapVerdict ScanCapture::handle(const TapEvent& event) {
  if (!forwarding_) return TapVerdict::Pass;
  if (event.kind == TapEvent::Kind::FlagsChanged) return handle_flags(event);
  bool down = event.kind == TapEvent::Kind::KeyDown;
  if (ime::event_matches_any_shortcut(event.key_code, event.flags, shortcuts_)) {
    if (down) {
      release_forwarded_modifiers();
      if (!channel_.first.send(ImeCommand{Toggle{}})) log.warn("MacOsScanCapture IME receiver dropped");
    }
    return TapVerdict::Swallow;
  }
  send_scan(event.key_code, down, event.flags, "MacOsScanCapture receiver dropped");
  // Swallowed even when the key has no scan code: it belongs to the remote host now.
  return TapVerdict::Swallow;
}

// Caps Lock without a Caps Lock entry passes through. With one, toggles are spaced by
// kCapsToggleGap: with a gap g, changes at t and t + g/2 send one Toggle, and both are swallowed.
TapVerdict ScanCapture::handle_flags(const TapEvent& event) {
  if (event.key_code == kCapsLockKeyCode) {
    if (!has_caps_entry_) return TapVerdict::Pass;
    std::lock_guard lock(caps_mutex_);
    auto now = clock_->now();
    if (!last_caps_toggle_ || now - *last_caps_toggle_ >= kCapsToggleGap) {
      last_caps_toggle_ = now;
      if (!channel_.first.send(ImeCommand{Toggle{}})) log.warn("MacOsScanCapture IME receiver dropped");
    }
    return TapVerdict::Swallow;
  }
  // Unlisted flag keys pass untouched. A mapped modifier is erased and then re-added on down, so
  // it is listed at most once and drops off on release.
  auto down = modifier_down(event.key_code, event.flags);
  if (!down) return TapVerdict::Pass;
  if (mac_vkey_to_windows_scan(event.key_code)) {
    {
      std::lock_guard lock(modifiers_mutex_);
      std::erase(forwarded_modifiers_, event.key_code);
      if (*down) forwarded_modifiers_.push_back(event.key_code);
    }
    send_scan(event.key_code, *down, event.flags, "MacOsScanCapture receiver dropped");
  }
  // The local desktop keeps its own modifier state.
  return TapVerdict::Pass;
}

// A key with no scan code is dropped without a log. The modifier byte comes from the event's
// flags, and a failed send logs the caller's message.
void ScanCapture::send_scan(std::uint16_t key_code, bool down, std::uint64_t flags, const char* failure) {
  auto scan = mac_vkey_to_windows_scan(key_code);
  if (!scan) return;
  ScanCodeEvent event{.scan_code = *scan, .direction = down ? KeyDirection::Press : KeyDirection::Release,
                      .modifiers = modifier_byte(flags), .timestamp_us = timestamp_micros()};
  if (!channel_.first.send(event)) log.warn("{}", failure);
}

// The swap empties the list under the lock; the releases go out after it with modifiers 0, and
// failed sends are ignored.
void ScanCapture::release_forwarded_modifiers() {
  std::vector<std::uint16_t> held;
  {
    std::lock_guard lock(modifiers_mutex_);
    held.swap(forwarded_modifiers_);
  }
  for (auto key_code : held) {
    auto scan = mac_vkey_to_windows_scan(key_code);
    if (!scan) continue;
    (void)channel_.first.send(ScanCodeEvent{.scan_code = *scan, .direction = KeyDirection::Release, .modifiers = 0,
                                            .timestamp_us = timestamp_micros()});
  }
}

// Wall-clock microseconds since the epoch, with zero or negative values clamped to 0.
std::uint64_t ScanCapture::timestamp_micros() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_->wall_now().time_since_epoch()).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// Runs the same tap loop as ScanCapture, but with no forwarding switch and no install result sent
// back to the owner.
ImeCapture::ImeCapture(bool caps_lock, std::shared_ptr<EventTap> tap) : shortcuts_(build_ime_shortcut_list(caps_lock)) {
  thread_ = std::thread([this, tap = std::move(tap)] {
    quillmere_base::set_thread_name("quillmere-ime-capture");
    if (!tap->install()) {
      shortcut_log.error("CGEventTapCreate failed (grant Accessibility to Quillmere / Terminal)");
      return;
    }
    shortcut_log.info("CGEventTap installed — IME shortcuts emit ImeCommand::Toggle");
    while (!stop_) {
      if (auto event = tap->next(kTapSlice)) tap->verdict(handle(*event));
    }
  });
}

ImeCapture::~ImeCapture() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Flags changes always pass. A matching key event is swallowed on both down and up, and only the
// down sends Toggle.
TapVerdict ImeCapture::handle(const TapEvent& event) {
  if (event.kind == TapEvent::Kind::FlagsChanged) return TapVerdict::Pass;
  if (!ime::event_matches_any_shortcut(event.key_code, event.flags, shortcuts_)) return TapVerdict::Pass;
  if (event.kind == TapEvent::Kind::KeyDown && !channel_.first.send(ImeCommand{Toggle{}})) {
    shortcut_log.warn("macOS IME capture receiver dropped");
  }
  return TapVerdict::Swallow;
}

}  // namespace quillmere_input::capture
