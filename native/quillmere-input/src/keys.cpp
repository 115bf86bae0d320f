// Keys by scan code, Unicode characters and backspaces.
#include <algorithm>
#include <charconv>

#include "quillmere_input/injector.hpp"
#include "quillmere_input/keymap.hpp"

namespace quillmere_input {

using quillmere_base::fail;

namespace {
constexpr std::uint16_t kBackspaceScan = 0x0E;
}

std::optional<std::int32_t> parse_key_target_pid(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view text = *value;
  if (text.front() == '+') {
    text.remove_prefix(1);
    // One sign only: from_chars would take the "-" of "+-5".
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  std::int32_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

Injector::Injector(InjectorParts parts)
    : events_(std::move(parts.events)),
      input_sources_(std::move(parts.input_sources)),
      clock_(std::move(parts.clock)),
      key_target_pid_(parts.key_target_pid),
      frontmost_(std::move(parts.apps), clock_, parts.own_pid) {
  if (!input_sources_) input_sources_ = std::make_shared<NoInputSources>();
}

InjectResult Injector::post_key(const KeyEvent& event, const char* failure) {
  if (!events_->post(event)) return fail(InjectError::event_post(failure));
  return {};
}

InjectResult Injector::inject_scan_cgevent(const ScanCodeEvent& event) {
  const auto vkey = windows_scan_to_mac_vkey(event.scan_code);
  if (!vkey) return fail(InjectError::unmapped_scan_code(event.scan_code));
  const bool press = event.direction == KeyDirection::Press;
  const auto bit = modifier_bit(*vkey);
  std::uint8_t m = event.modifiers;

  std::vector<std::uint16_t> held;
  {
    std::lock_guard lock(held_mutex_);
    if (bit) {
      std::erase(held_modifiers_, *vkey);
      if (press) held_modifiers_.push_back(*vkey);
    } else {
      // A modifier the viewer no longer reports is no longer held.
      std::erase_if(held_modifiers_, [&](std::uint16_t key) { return !(m & *modifier_bit(key)); });
    }
    held = held_modifiers_;
  }
  if (bit) {
    std::uint8_t bits = 0;
    for (std::uint16_t key : held) bits |= *modifier_bit(key);
    if (press || (bits & *bit)) {
      m = m | bits | *bit;
    } else {
      m = bits | (m & ~*bit);
    }
  }

  if (!events_->source_available()) return fail(InjectError::event_post(post_failure::kSource));
  KeyEvent key{.vkey = *vkey,
               .down = press,
               .type = bit ? EventType::FlagsChanged : (press ? EventType::KeyDown : EventType::KeyUp),
               .flags = cg_flags_for_modifiers(m, held),
               .flags_set = true,
               .target_pid = key_target_pid_};
  if (auto posted = post_key(key, post_failure::kKeyboard); !posted) return posted;

  std::lock_guard lock(posted_mutex_);
  if (press) {
    posted_downs_.insert(event.scan_code);
  } else {
    posted_downs_.erase(event.scan_code);
  }
  return {};
}

bool Injector::take_posted_down(std::uint16_t scan) {
  std::lock_guard lock(posted_mutex_);
  return posted_downs_.erase(scan) > 0;
}

InjectResult Injector::inject_release(const ScanCodeEvent& event) {
  take_shortcut_key(event.scan_code);
  return inject_scan_cgevent(event);
}

InjectResult Injector::inject_unicode(std::u32string_view text, std::stop_token stop) {
  if (!events_->source_available()) return fail(InjectError::event_post(post_failure::kSource));
  for (char32_t ch : text) {
    if (stop.stop_requested()) break;
    KeyEvent down{.vkey = 0, .down = true, .type = EventType::KeyDown, .unicode_key = true, .unicode = ch,
                  .target_pid = key_target_pid_};
    if (auto r = post_key(down, post_failure::kUnicodeDown); !r) return r;
    KeyEvent up{.vkey = 0, .down = false, .type = EventType::KeyUp, .unicode_key = true,
                .target_pid = key_target_pid_};
    if (auto r = post_key(up, post_failure::kUnicodeUp); !r) return r;
  }
  return {};
}

InjectResult Injector::inject_backspace() {
  if (!events_->source_available()) return fail(InjectError::event_post(post_failure::kSource));
  KeyEvent down{.vkey = vkey::kDelete, .down = true, .type = EventType::KeyDown, .target_pid = key_target_pid_};
  if (auto r = post_key(down, post_failure::kBackspaceDown); !r) return r;
  KeyEvent up{.vkey = vkey::kDelete, .down = false, .type = EventType::KeyUp, .target_pid = key_target_pid_};
  auto released = post_key(up, post_failure::kBackspaceUp);
  if (!released) release_or_track(kBackspaceScan);
  return released;
}

bool Injector::take_shortcut_key(std::uint16_t scan) {
  std::lock_guard lock(shortcut_mutex_);
  return std::erase(shortcut_keys_, scan) > 0;
}

InjectResult Injector::tap_right_option() {
  constexpr auto kSettle = std::chrono::milliseconds(30);
  ScanCodeEvent press{.scan_code = 0xB8, .direction = KeyDirection::Press, .modifiers = kOptionBit};
  if (auto r = inject_scan_cgevent(press); !r) return r;
  clock_->sleep_for(kSettle);
  ScanCodeEvent release{.scan_code = 0xB8, .direction = KeyDirection::Release, .modifiers = 0};
  if (auto r = inject_scan_cgevent(release); !r) {
    release_or_track(release.scan_code);
    return r;
  }
  clock_->sleep_for(kSettle);
  return {};
}

void Injector::release_or_track(std::uint16_t scan) {
  if (inject_scan_cgevent(ScanCodeEvent{.scan_code = scan, .direction = KeyDirection::Release})) return;
  // Tracked as pressed at the start of the viewer's clock: the next key or
  // pointer event finds it stuck and releases it, and session end does.
  track_scan_code(ScanCodeEvent{.scan_code = scan, .direction = KeyDirection::Press, .timestamp_us = 0});
}

void Injector::clear_held_modifiers() {
  std::lock_guard lock(held_mutex_);
  held_modifiers_.clear();
}

std::vector<std::uint16_t> Injector::held_modifiers() const {
  std::lock_guard lock(held_mutex_);
  return held_modifiers_;
}

std::uint64_t Injector::current_held_cg_flags() const {
  std::lock_guard lock(held_mutex_);
  if (held_modifiers_.empty()) return 0;
  std::uint8_t bits = 0;
  for (std::uint16_t key : held_modifiers_) bits |= *modifier_bit(key);
  return cg_flags_for_modifiers(bits, held_modifiers_);
}

std::uint64_t Injector::wall_now_us() const {
  const auto since_epoch = clock_->wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

}  // namespace quillmere_input
