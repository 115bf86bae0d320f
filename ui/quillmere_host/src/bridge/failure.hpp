#pragma once
// How a bridge call can fail on the UI side. The text of a native error is
// the native text unchanged (coordinator failures carry "(401)" and the like);
// the other kinds say which layer failed.
#include <expected>
#include <string>

namespace quillmere_host::bridge {

struct BridgeFailure {
  enum class Kind {
    ErrorText,            // the function's own error (action 1)
    Panic,                // a panic on the native side, or an aborted synchronous call
    StreamItem,           // an error item on a stream
    UnsupportedAction,    // an action byte outside 0 to 3
    MissingErrorDecoder,  // an error for a function that cannot fail
    State,                // used before init, initialised twice, halves out of step, library not loadable
  };
  Kind kind;
  std::string message;

  std::string text() const;
  bool operator==(const BridgeFailure&) const = default;
};

template <class T>
using Outcome = std::expected<T, BridgeFailure>;

}  // namespace quillmere_host::bridge
