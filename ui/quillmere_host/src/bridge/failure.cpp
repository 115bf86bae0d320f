/*
 * Builds a failure's shown text: panics and stream-item errors get a labelled wrapper, while every
 * other kind shows its message unchanged.
 */
#include "bridge/failure.hpp"

namespace quillmere_host::bridge {

std::string BridgeFailure::text() const {
  switch (kind) {
    case Kind::Panic:
      // For example, a panic whose message is "boom" reads "BridgePanic(boom)".
      return "BridgePanic(" + message + ")";
    case Kind::StreamItem:
      return "StreamItemError(" + message + ")";
    case Kind::ErrorText:
    case Kind::UnsupportedAction:
    case Kind::MissingErrorDecoder:
    case Kind::State:
      break;
  }
  return message;
}

}  // namespace quillmere_host::bridge
