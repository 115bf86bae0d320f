#pragma once
// One WebSocket connection to the coordinator. Presence, cloud signalling and
// the signalling listener each open theirs here and hold no socket code of
// their own.
//
//   WebSocketOptions options;
//   options.keep_alive = {.period = 15s, .silence_limit = 45s};   // a ping each tick
//   options.greeting = register_json;                            // the first frame
//   auto socket = co_await WebSocket::open(with_token(ws_url, token), options);
//   if (!socket) return socket.error();                          // the client's description
//   socket->send(text);                                          // any thread, never waits
//   for (;;) {
//     auto message = co_await socket->receive();                 // text messages in order
//     if (!message) return message.error();                      // how it ended (WebSocketEnd)
//   }
//
// open() parses the URL, refuses plain ws:// unless every address it resolves
// to is on this machine (kPlainTextRefused), connects, runs TLS for wss:// (SNI
// and the host-name check of tls.hpp), upgrades, and starts the connection on a
// strand of its own: it reads text messages into a bounded inbound queue, writes
// the greeting first and then what send() queued, in order, and at every
// keep-alive tick (the first one at once, right after the greeting) either ends
// the connection because nothing at all (control frames included) arrived for
// the silence limit, or sends a ping (or the heartbeat text). The coordinator's
// pings are answered by the client itself.
//
// Threads: open() and receive() are coroutines that may run on any executor
// (receive() completes on the awaiting coroutine's executor); receive() from one
// coroutine at a time. send() and close() may be called from any thread. The
// connection's own reads and writes run on its strand and never overlap. The
// connection lives at most as long as the io_context that ran open().
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace boost::asio::ssl {
class context;
}

namespace quillmere_coordlink {

struct KeepAlive {
  std::chrono::nanoseconds period{std::chrono::seconds(15)};
  // At a tick, this long or longer without any incoming frame ends the
  // connection as Silent.
  std::chrono::nanoseconds silence_limit{std::chrono::seconds(45)};
  // Sent as a text message at every tick; empty: a ping with an empty payload.
  std::string heartbeat;
};

struct WebSocketOptions {
  // Bounds the opening as a whole: resolving, TCP, TLS and the upgrade.
  std::chrono::nanoseconds open_limit{std::chrono::seconds(10)};
  // A longer incoming message ends the connection (Failed).
  std::size_t max_message_bytes = 256 * 1024;
  // Text messages received and not yet taken by receive(); one more ends the
  // connection (Overflow), so a flooding peer cannot make the host hold more.
  std::size_t max_queued_messages = 1024;
  KeepAlive keep_alive;
  // Sent as the first text message, before the first tick; none when empty.
  std::string greeting;
  // For wss://; a connection without one builds its own (reading the CA store).
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// How a connection ended.
struct WebSocketEnd {
  enum class Kind {
    Closed,    // the coordinator sent a close frame or ended the stream
    Failed,    // a read or write failed; `error` is the client's description
    Silent,    // nothing arrived for the silence limit
    Overflow,  // more than max_queued_messages were waiting
    Stopped,   // closed from this side
  };
  Kind kind = Kind::Stopped;
  std::string error;  // Failed only

  // `error` for Failed, else a short English description of the kind.
  std::string description() const;
  bool operator==(const WebSocketEnd&) const = default;
};

class WebSocket {
 public:
  // The error is the client's description of what failed (the refusal, a
  // resolver, socket, TLS or upgrade error, or a time-out); it never repeats
  // the URL, whose query carries a token.
  static boost::asio::awaitable<std::expected<WebSocket, std::string>> open(std::string url,
                                                                            WebSocketOptions options);

  WebSocket() = default;  // no connection, as a moved-from one: send() fails, receive() reports Stopped
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();  // closes the connection at once, without a close frame

  // Queues one text message; false once the connection has ended or close()
  // was called.
  bool send(std::string text);
  // The next text message; once the connection has ended and every message
  // received before was taken, how it ended.
  boost::asio::awaitable<std::expected<std::string, WebSocketEnd>> receive();
  // Ends the connection without a close frame after what send() queued before;
  // receive() then drains and reports Stopped.
  void close();

  struct State;

 private:
  explicit WebSocket(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quillmere_coordlink
