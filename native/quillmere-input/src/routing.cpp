// The viewer's keys while the host's input source is Korean: letters are
// composed here and typed as Hangul; shortcuts and other keys pass through.
#include <quillmere_base/log.hpp>

#include "quillmere_input/injector.hpp"
#include "quillmere_input/keymap.hpp"

namespace quillmere_input {

using quillmere_base::fail;

namespace {

const quillmere_base::log::Logger log{"quillmere_input::inject::korean_compose"};
const quillmere_base::log::Logger ime_log{"quillmere_input::ime"};
using quillmere_protocol::ime::ImeLayout;

constexpr std::uint16_t kBackspaceScan = 0x0E;
constexpr std::uint8_t kShortcutModifiers = kControlBit | kOptionBit | kCommandBit;

bool is_modifier_scan(std::uint16_t scan) {
  switch (scan) {
    case 0x1D: case 0x2A: case 0x36: case 0x38: case 0x5B: case 0x5C:
    case 0x9D: case 0xB8: case 0xE05B: case 0xE05C:
      return true;
    default:
      return false;
  }
}

// The character a key types in Korean mode (before Shift); 0x08 for Backspace.
std::optional<char32_t> korean_key_char(std::uint16_t scan) {
  static constexpr char kTop[] = "qwertyuiop";
  static constexpr char kMiddle[] = "asdfghjkl";
  static constexpr char kBottom[] = "zxcvbnm";
  if (scan >= 0x02 && scan <= 0x0A) return static_cast<char32_t>(U'1' + (scan - 0x02));
  if (scan == 0x0B) return U'0';
  if (scan >= 0x10 && scan <= 0x19) return static_cast<char32_t>(kTop[scan - 0x10]);
  if (scan >= 0x1E && scan <= 0x26) return static_cast<char32_t>(kMiddle[scan - 0x1E]);
  if (scan >= 0x2C && scan <= 0x32) return static_cast<char32_t>(kBottom[scan - 0x2C]);
  if (scan == 0x39) return U' ';
  if (scan == kBackspaceScan) return U'\b';
  return std::nullopt;
}

}  // namespace

bool Injector::korean_ime_active() const { return korean_active_.load(); }

void Injector::set_korean_ime_active(bool active) {
  if (korean_active_.exchange(active) != active) reset_korean_composer();
}

void Injector::notify_ime_switch_completed() {
  std::lock_guard lock(ready_mutex_);
  ime_ready_at_ = clock_->now() + kAfterImeSwitch;
}

void Injector::wait_before_inject() {
  {
    // Held across the sleep: keys queue behind the first one.
    std::lock_guard lock(ready_mutex_);
    if (ime_ready_at_ && clock_->now() < *ime_ready_at_) clock_->sleep_until(*ime_ready_at_);
    ime_ready_at_.reset();
  }
  if (!korean_active_.load()) return;
  std::lock_guard lock(last_key_mutex_);
  if (last_key_at_ && clock_->now() < *last_key_at_ + kKoreanKeyGap) clock_->sleep_until(*last_key_at_ + kKoreanKeyGap);
  last_key_at_ = clock_->now();
}

InjectResult Injector::inject_scan_code(const ScanCodeEvent& event) {
  wait_before_inject();
  if (!korean_active_.load()) return inject_scan_cgevent(event);
  const FrontmostApp app = frontmost_.frontmost_app();
  if (classify(app)) {
    // The other computer composes for itself.
    reset_korean_composer();
    return inject_scan_cgevent(event);
  }
  commit_if_focus_moved(app);
  return route_korean(event);
}

// An input method commits its composition when the focus leaves the text it
// is composing in: retyping the syllable in another window would delete a
// character there.
void Injector::commit_if_focus_moved(const FrontmostApp& app) {
  std::lock_guard lock(composer_mutex_);
  if (composing_in_ && *composing_in_ != app) composer_.reset();
  composing_in_ = app;
}

std::expected<ImeStateEvent, ImeError> Injector::handle_ime_command(const ImeCommand& command) {
  const auto before = input_sources_->current();
  if (std::holds_alternative<quillmere_protocol::ime::Toggle>(command) && windows_guest_in_front()) {
    if (auto tapped = tap_right_option(); !tapped) {
      ime_log.warn("한/영 for the Windows guest not sent: {}", tapped.error().to_string());
    }
  }
  auto state = input_sources_->handle_ime_command(command);
  if (!state) return state;
  set_korean_ime_active(state->layout == ImeLayout::Korean);
  if (!before || *before != state->layout) notify_ime_switch_completed();
  return state;
}

InjectResult Injector::route_korean(const ScanCodeEvent& event) {
  const std::uint16_t scan = event.scan_code;
  if (is_modifier_scan(scan)) return inject_scan_cgevent(event);

  const bool letter = is_letter_scan(scan);
  if (event.direction == KeyDirection::Press) {
    if (letter && (event.modifiers & kShortcutModifiers)) {
      (void)flush_korean_composer();
      reset_korean_composer();
      {
        std::lock_guard lock(shortcut_mutex_);
        shortcut_keys_.push_back(scan);
      }
      return inject_scan_cgevent(event);
    }
    if (letter) return inject_korean_press(event);
    if (scan == kBackspaceScan) {
      if (has_active_korean_buffer()) return inject_korean_press(event);
      reset_korean_composer();
      return inject_scan_cgevent(event);
    }
    (void)flush_korean_composer();
    return inject_scan_cgevent(event);
  }

  // Releases. A letter or Backspace that was composed posts nothing; one whose
  // press really went out (a shortcut, a Backspace past the composition, a key
  // pressed before Korean was switched on) gets its release.
  if (letter || scan == kBackspaceScan) {
    const bool shortcut = take_shortcut_key(scan);
    const bool posted = take_posted_down(scan);
    if (!shortcut && !posted) return {};
  }
  return inject_scan_cgevent(event);
}

InjectResult Injector::inject_korean_press(const ScanCodeEvent& event) {
  std::lock_guard lock(composer_mutex_);
  auto ch = korean_key_char(event.scan_code);
  if (!ch) return fail(InjectError::unmapped_scan_code(event.scan_code));
  if (*ch == U'\b') {
    if (!composer_.buffer.remove_last() && !composer_.committed.empty()) composer_.committed.pop_back();
    return sync_render(composer_);
  }
  if (*ch >= U'a' && *ch <= U'z' && (event.modifiers & kShiftBit)) *ch = *ch - U'a' + U'A';
  if (!composer_.buffer.put(*ch)) {
    composer_.flush_buffer();
    composer_.committed.push_back(*ch);
  }
  return sync_render(composer_);
}

// Makes the application's text equal the composition by retyping only the
// changed tail. `rendered` follows every backspace and character that was
// really posted, so after a failure the next render corrects from what the
// application actually holds.
InjectResult Injector::sync_render(KoreanComposer& composer) {
  const std::u32string target = composer.target();
  if (target == composer.rendered) return {};
  std::size_t prefix = 0;
  while (prefix < target.size() && prefix < composer.rendered.size() && target[prefix] == composer.rendered[prefix]) {
    ++prefix;
  }
  const std::size_t backspaces = composer.rendered.size() - prefix;
  log.debug("korean compose: {} -> {} chars ({} backspaces)", composer.rendered.size(), target.size(), backspaces);
  for (std::size_t i = 0; i < backspaces; ++i) {
    if (auto r = inject_backspace(); !r) return r;
    composer.rendered.pop_back();
  }
  for (std::size_t i = prefix; i < target.size(); ++i) {
    if (auto r = inject_unicode(std::u32string_view(&target[i], 1)); !r) return r;
    composer.rendered.push_back(target[i]);
  }
  return {};
}

InjectResult Injector::flush_korean_composer() {
  std::lock_guard lock(composer_mutex_);
  composer_.flush_buffer();
  return sync_render(composer_);
}

void Injector::reset_korean_composer() {
  std::lock_guard lock(composer_mutex_);
  composer_.reset();
}

bool Injector::has_active_korean_buffer() {
  std::lock_guard lock(composer_mutex_);
  return !composer_.buffer.text().empty();
}

}  // namespace quillmere_input
