#pragma once
// Reading the native side's result messages: one action byte, then its
// payload. Bytes after a value are ignored (the native side may grow a
// record at the end without breaking an older UI).
#include <span>
#include <string>
#include <variant>

#include "bridge/failure.hpp"
#include "quillmere_bridge/codec.hpp"

namespace quillmere_host::bridge {

struct EndOfStream {};

// A decoded message: the value, a failure, or the end of a stream.
template <class T>
using Message = std::variant<T, BridgeFailure, EndOfStream>;

// `item_failure` is the kind an action-1 message becomes: the function's own
// error text for calls, a stream-item error on streams.
template <class T>
Message<T> read_message(std::span<const std::uint8_t> bytes, bool can_fail,
                        BridgeFailure::Kind item_failure = BridgeFailure::Kind::ErrorText) {
  namespace qb = quillmere_bridge;
  qb::Reader in(bytes);
  std::uint8_t action = 0;
  if (!qb::decode(in, action)) return BridgeFailure{BridgeFailure::Kind::Panic, "empty result message"};
  auto read_text = [&](BridgeFailure::Kind kind) -> Message<T> {
    std::string text;
    if (!qb::decode(in, text)) return BridgeFailure{BridgeFailure::Kind::Panic, in.error()};
    return BridgeFailure{kind, std::move(text)};
  };
  switch (action) {
    case 0: {
      T value{};
      if (!qb::decode(in, value)) return BridgeFailure{BridgeFailure::Kind::Panic, in.error()};
      return value;
    }
    case 1:
      if (!can_fail) {
        std::string raw(bytes.begin(), bytes.end());
        return BridgeFailure{BridgeFailure::Kind::MissingErrorDecoder,
                             "an error arrived for a function that cannot fail; message bytes: " + raw};
      }
      return read_text(item_failure);
    case 2:
      return EndOfStream{};
    case 3:
      return read_text(BridgeFailure::Kind::Panic);
    default:
      return BridgeFailure{BridgeFailure::Kind::UnsupportedAction,
                           "Unsupported message (action=" + std::to_string(action) + ")"};
  }
}

}  // namespace quillmere_host::bridge
