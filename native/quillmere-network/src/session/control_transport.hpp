#pragma once
// The control session's shared state, its command queue and the transport a
// worker drives (a WebSocket or the "ctrl" data channel).
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "quillmere_network/control_session.hpp"

namespace quillmere_network::session {

template <class T>
using Outcome = std::expected<T, client::ClientError>;

// A command's one-shot answer (an empty state for the commands that have none).
using Slot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome<ImeStateEvent>)>;

struct Command {
  enum class Kind { Send, Request, SendAwaited, Connect, Disconnect };
  Kind kind;
  quillmere_protocol::InputEvent event;
  std::shared_ptr<Slot> slot;  // all but Send
};

struct SessionInner {
  SessionInner(boost::asio::any_io_executor strand, std::chrono::milliseconds timeout, bool connected);

  boost::asio::any_io_executor executor;  // a strand: the worker and its tickers never overlap
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Command)> commands;
  std::chrono::milliseconds timeout;  // connecting, each wait for an answer, the drain at a disconnect
  std::atomic<bool> connected;
  std::atomic<bool> pong_seen{false};
  Broadcast<std::string> clipboard{8};
  Broadcast<quillmere_protocol::HostEvent> cursor{16};
  PointerPath pointer;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Called once when the session is made, before its worker runs.
  virtual void start() {}
  virtual boost::asio::awaitable<Outcome<void>> connect() = 0;
  virtual boost::asio::awaitable<Outcome<void>> send(const quillmere_protocol::InputEvent& event) = 0;
  // Before a request: answers that arrived for a request that gave up are dropped.
  virtual void drop_unclaimed_answers() {}
  virtual boost::asio::awaitable<Outcome<ImeStateEvent>> wait_answer() = 0;
  // Logs a failed plain or awaited send as the transport does.
  virtual void report_send(const Outcome<void>& sent) = 0;
  virtual boost::asio::awaitable<void> disconnect() = 0;
};

std::shared_ptr<Transport> make_websocket_transport(std::shared_ptr<SessionInner> inner, std::string url);

}  // namespace quillmere_network::session
