#pragma once
// The viewer's end of the control connection: where it connects and how it fails.
//
// Threads: plain values.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere_network::client {

// The control client's errors; each has one fixed display text.
struct ClientError {
  enum class Kind : std::uint8_t {
    Connect,           // "connect failed: {}"
    ConnectTimeout,    // "connect timed out"
    AnswerTimeout,     // "timed out waiting for ImeStateEvent"
    Recv,              // "recv failed: {}"
    Send,              // "send failed: {}"
    Wire,              // "wire error: {}"
    ClosedBeforeAnswer,  // "connection closed before response"
    UnexpectedMessage,   // "unexpected websocket message type"
    Channel,           // "control channel: {}"
  };
  Kind kind;
  std::string detail;
  std::string to_string() const;
  bool operator==(const ClientError&) const = default;
};

struct ControlClient {
  std::string url;
  std::chrono::milliseconds timeout;

  // "ws://127.0.0.1:9847", 5 s.
  static ControlClient loopback_default();
  // A "ws://" or "wss://" address is taken as it is; any other gets "ws://" in front.
  ControlClient with_addr(std::string_view addr) const;
};

// Plain ws:// carries the viewer's keys unauthenticated and in the clear: it
// is allowed only to a loopback host (127.0.0.0/8, ::1, "localhost").
bool plain_url_allowed(std::string_view url);

}  // namespace quillmere_network::client
