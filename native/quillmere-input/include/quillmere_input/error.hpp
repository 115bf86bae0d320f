/*
 * Declares two error types, each built only through its static factories, which store a kind plus
 * whatever payload that kind needs and leave the other fields zero or empty. Equality is
 * defaulted, so two errors match only when kind and every payload field agree. The post_failure
 * constants are the detail strings passed to event_post.
 */
#pragma once
// Errors of the input library. Each variant's display text is fixed; tests
// and callers compare it character for character.
#include <cstdint>
#include <string>

namespace quillmere_input {

// A key, text or pointer event could not be posted.
class InjectError {
 public:
  enum class Kind : std::uint8_t { Unsupported, UnmappedScanCode, EventPost };

  // Unused fields are set to 0 or empty, so two errors of the same payload-free kind always
  // compare equal.
  static InjectError unsupported() { return InjectError(Kind::Unsupported, 0, {}); }
  static InjectError unmapped_scan_code(std::uint16_t scan) { return InjectError(Kind::UnmappedScanCode, scan, {}); }
  static InjectError event_post(std::string detail) { return InjectError(Kind::EventPost, 0, std::move(detail)); }

  Kind kind() const { return kind_; }
  // Holds the scan code only for UnmappedScanCode; every other kind holds 0.
  std::uint16_t scan_code() const { return scan_; }
  const std::string& detail() const { return detail_; }
  std::string to_string() const;
  // Compares kind, scan code and detail, so event_post errors with different details are unequal.
  bool operator==(const InjectError&) const = default;

 private:
  // Private, so errors come only from the factories above and each kind has a fixed field layout.
  InjectError(Kind kind, std::uint16_t scan, std::string detail)
      : kind_(kind), scan_(scan), detail_(std::move(detail)) {}
  Kind kind_;
  std::uint16_t scan_;
  std::string detail_;
};

// Texts carried by InjectError::event_post.
namespace post_failure {
inline constexpr const char* kSource = "CGEventSource creation failed (Accessibility permission may be required)";
inline constexpr const char* kKeyboard = "CGEvent keyboard creation failed";
inline constexpr const char* kUnicodeDown = "unicode down failed";
inline constexpr const char* kUnicodeUp = "unicode up failed";
inline constexpr const char* kBackspaceDown = "backspace down failed";
inline constexpr const char* kBackspaceUp = "backspace up failed";
inline constexpr const char* kMouse = "CGEvent mouse creation failed";
inline constexpr const char* kScroll = "CGEvent scroll creation failed";
}  // namespace post_failure

// An input-source command or query failed.
class ImeError {
 public:
  enum class Kind : std::uint8_t {
    Unsupported,
    SourceNotFound,
    SelectFailed,
    NoCurrentSource,
    UnrecognisedSourceId,
    ShortcutDisabled,
    HotkeyRead,
    EventPost,
    SwitchFailed,
  };

  static ImeError unsupported() { return ImeError(Kind::Unsupported); }
  static ImeError source_not_found(std::string id) { return ImeError(Kind::SourceNotFound, std::move(id)); }
  // The status goes into status_ and both strings stay empty; for example, select_failed(-50)
  // equals only another select_failed(-50).
  static ImeError select_failed(std::int32_t status) { return ImeError(Kind::SelectFailed, {}, {}, status); }
  static ImeError no_current_source() { return ImeError(Kind::NoCurrentSource); }
  static ImeError unrecognised_source_id(std::string id) { return ImeError(Kind::UnrecognisedSourceId, std::move(id)); }
  static ImeError shortcut_disabled() { return ImeError(Kind::ShortcutDisabled); }
  static ImeError hotkey_read(std::string detail) { return ImeError(Kind::HotkeyRead, std::move(detail)); }
  static ImeError event_post(std::string detail) { return ImeError(Kind::EventPost, std::move(detail)); }
  // The target goes in text_ and the actual source in second_, so swapping the arguments gives an
  // unequal error.
  static ImeError switch_failed(std::string target, std::string actual) {
    return ImeError(Kind::SwitchFailed, std::move(target), std::move(actual));
  }

  Kind kind() const { return kind_; }
  std::string to_string() const;
  bool operator==(const ImeError&) const = default;

 private:
  // The defaults let kinds without a payload pass only the kind, leaving both strings empty and
  // the status 0.
  explicit ImeError(Kind kind, std::string text = {}, std::string second = {}, std::int32_t status = 0)
      : kind_(kind), text_(std::move(text)), second_(std::move(second)), status_(status) {}
  Kind kind_;
  std::string text_;
  std::string second_;
  std::int32_t status_;
};

}  // namespace quillmere_input
