#pragma once
// The error of every screen-capture operation, with the system's fixed texts.
#include <string>
#include <utility>

namespace quillmere_capture {

struct CaptureError {
  enum class Kind {
    Unsupported,
    PermissionDenied,
    NoDisplay,
    Start,
    Stop,
    Stream,
    VirtualDisplay,
  };

  Kind kind = Kind::Unsupported;
  std::string detail;  // the platform's text for Start, Stop, Stream and VirtualDisplay

  static CaptureError unsupported() { return {Kind::Unsupported, {}}; }
  static CaptureError permission_denied() { return {Kind::PermissionDenied, {}}; }
  static CaptureError no_display() { return {Kind::NoDisplay, {}}; }
  static CaptureError start(std::string text) { return {Kind::Start, std::move(text)}; }
  static CaptureError stop(std::string text) { return {Kind::Stop, std::move(text)}; }
  static CaptureError stream(std::string text) { return {Kind::Stream, std::move(text)}; }
  static CaptureError virtual_display(std::string text) { return {Kind::VirtualDisplay, std::move(text)}; }

  std::string to_string() const;
  bool operator==(const CaptureError&) const = default;
};

}  // namespace quillmere_capture
