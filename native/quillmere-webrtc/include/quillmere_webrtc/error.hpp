#pragma once
// The WebRTC stack's error: a kind for callers that branch on it and a text
// that says what went wrong (the stack's own display text).
#include <string>
#include <utility>

#include "quillmere_base/result.hpp"

namespace quillmere_webrtc {

enum class ErrorKind {
  InvalidArgument,  // a value the caller passed is not usable (label, options, configuration)
  InvalidSdp,       // a description or candidate line that cannot be parsed or does not fit
  InvalidState,     // the call does not fit the connection's state (closed, no offer pending…)
  Ice,              // libnice refused or failed
  Dtls,             // handshake, certificate or fingerprint failure
  Sctp,             // association or stream failure
  Closed,           // the connection or channel is closed
};

class WebrtcError {
 public:
  WebrtcError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind() const { return kind_; }
  const std::string& to_string() const { return text_; }
  bool operator==(const WebrtcError&) const = default;

 private:
  ErrorKind kind_;
  std::string text_;
};

template <class T>
using Result = quillmere_base::Result<T, WebrtcError>;

}  // namespace quillmere_webrtc
