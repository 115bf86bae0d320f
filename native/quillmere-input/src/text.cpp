// Text typed as Unicode characters, or as US and Korean two-set key strokes
// when the frontmost application forwards keys to another computer.
#include <algorithm>

#include <quillmere_base/try.hpp>
#include <quillmere_base/utf8.hpp>

#include "quillmere_input/injector.hpp"
#include "quillmere_input/keymap.hpp"

namespace quillmere_input {

namespace {

constexpr std::uint16_t kLeftShiftScan = 0x2A;
constexpr auto kStrokePause = std::chrono::milliseconds(2);

// A carriage return followed by a line feed is one line break, not two.
std::u32string fold_crlf(std::u32string text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'\n' && i > 0 && text[i - 1] == U'\r') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The strokes that type one character on a US keyboard, Hangul by its
// two-set keys; empty when some part has no key.
std::vector<Stroke> strokes_for(char32_t ch) {
  if (auto stroke = ascii_stroke(ch)) return {*stroke};
  char scratch[8];
  std::vector<Stroke> strokes;
  for (char key : hangul_two_set_keys(ch, scratch)) {
    auto stroke = ascii_stroke(static_cast<char32_t>(key));
    if (!stroke) return {};
    strokes.push_back(*stroke);
  }
  return strokes;
}

}  // namespace

InjectResult Injector::inject_text(std::string_view utf8, std::stop_token stop) {
  if (has_active_korean_buffer()) {
    (void)flush_korean_composer();
    reset_korean_composer();
  }
  const std::u32string text = fold_crlf(quillmere_base::utf8::to_u32(utf8));
  if (keys_go_to_another_computer()) return inject_text_as_keys(text, stop);
  return inject_unicode(text, stop);
}

// Stops only between characters, so that a character's strokes (a Hangul
// syllable's several keys) are never left half typed.
InjectResult Injector::inject_text_as_keys(std::u32string_view text, std::stop_token stop) {
  for (char32_t ch : text) {
    if (stop.stop_requested()) break;
    const auto strokes = strokes_for(ch);
    if (strokes.empty()) {
      if (auto r = inject_unicode(std::u32string_view(&ch, 1)); !r) return r;
      continue;
    }
    for (const Stroke& stroke : strokes) {
      if (auto r = type_stroke(stroke); !r) return r;
      clock_->sleep_for(kStrokePause);
    }
  }
  return {};
}

// Shift (when the stroke needs it) and the key, pressed and released. After a
// failure whatever of them is still down is released, or left to the watchdog.
InjectResult Injector::type_stroke(const Stroke& stroke) {
  std::vector<std::uint16_t> down;  // pressed and not yet released, in press order
  auto key = [&](std::uint16_t scan, KeyDirection direction, std::uint8_t modifiers) {
    auto posted = inject_scan_cgevent(ScanCodeEvent{.scan_code = scan, .direction = direction, .modifiers = modifiers});
    if (posted && direction == KeyDirection::Press) down.push_back(scan);
    if (posted && direction == KeyDirection::Release) std::erase(down, scan);
    return posted;
  };
  const std::uint8_t mods = stroke.shift ? kShiftBit : 0;
  auto typed = [&]() -> InjectResult {
    if (stroke.shift) QM_TRY_VOID(key(kLeftShiftScan, KeyDirection::Press, kShiftBit));
    QM_TRY_VOID(key(stroke.scan, KeyDirection::Press, mods));
    QM_TRY_VOID(key(stroke.scan, KeyDirection::Release, mods));
    if (stroke.shift) QM_TRY_VOID(key(kLeftShiftScan, KeyDirection::Release, 0));
    return {};
  }();
  if (!typed) {
    for (auto scan = down.rbegin(); scan != down.rend(); ++scan) release_or_track(*scan);
  }
  return typed;
}

}  // namespace quillmere_input
