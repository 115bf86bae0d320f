/*
 * Builds log text for injection and IME errors. Each kind gives either a fixed message or one
 * built from the detail stored for it: a scan code as two upper-case hex digits (29 prints 0x1D),
 * text, an OSStatus, or a target and actual pair. The return after each switch covers a kind value
 * outside the listed cases.
 */
#include "quillmere_input/error.hpp"

#include <fmt/format.h>

namespace quillmere_input {

std::string InjectError::to_string() const {
  switch (kind_) {
    case Kind::Unsupported:
      return "scan-code injection is only implemented on macOS";
    case Kind::UnmappedScanCode:
      return fmt::format("no macOS key mapping for Windows scan code 0x{:02X}", scan_);
    case Kind::EventPost:
      return fmt::format("inject CGEventPost failed: {}", detail_);
  }
  return "inject error";
}

std::string ImeError::to_string() const {
  switch (kind_) {
    case Kind::Unsupported:
      return "IME switching is only implemented on macOS";
    case Kind::SourceNotFound:
      return fmt::format("input source not found: {}", text_);
    case Kind::SelectFailed:
      return fmt::format("TISSelectInputSource failed: OSStatus={}", status_);
    case Kind::NoCurrentSource:
      return "TISCopyCurrentKeyboardInputSource returned null";
    case Kind::UnrecognisedSourceId:
      return fmt::format("unknown input source id: {}", text_);
    case Kind::ShortcutDisabled:
      return "Select previous/next input source shortcut is disabled in System Settings";
    case Kind::HotkeyRead:
      return fmt::format("failed to read symbolic hotkey: {}", text_);
    case Kind::EventPost:
      return fmt::format("CGEventPost failed: {}", text_);
    case Kind::SwitchFailed:
      return fmt::format("IME switch failed after all fallbacks (target={}, actual={})", text_, second_);
  }
  return "IME error";
}

}  // namespace quillmere_input
