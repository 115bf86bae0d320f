#pragma once
// The viewer's control session: sends InputEvents to a host and receives the
// host's events, over a WebSocket to a control address or over the "ctrl"
// data channel (with "ptr" beside it for pointer positions).
//
// Threads: a ControlSession is a cheap handle; copies share one session. Its
// commands may be awaited from any coroutine; one worker task on the given
// executor carries them out in order, so at most one answer is awaited at a
// time. Data-channel handlers run on the WebRTC stack's thread and meet the
// worker only through the answer queue, the broadcasts and atomic flags.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <quillmere_protocol/messages.hpp>

#include "quillmere_network/client.hpp"
#include "quillmere_network/session.hpp"

namespace quillmere_network::session {

using quillmere_protocol::ime::ImeStateEvent;

// A value sent to every receiver; a receiver that falls `capacity` values
// behind loses the oldest ones. Sending without receivers is not an error.
template <class T>
class Broadcast {
  struct Slot {
    std::mutex mutex;
    std::condition_variable readable;
    std::deque<T> values;
  };

 public:
  class Receiver {
   public:
    std::optional<T> try_recv() {
      std::lock_guard lock(slot_->mutex);
      return take();
    }
    std::optional<T> recv_for(std::chrono::milliseconds limit) {
      std::unique_lock lock(slot_->mutex);
      slot_->readable.wait_for(lock, limit, [&] { return !slot_->values.empty(); });
      return take();
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::optional<T> take() {
      if (slot_->values.empty()) return std::nullopt;
      T value = std::move(slot_->values.front());
      slot_->values.pop_front();
      return value;
    }
    std::shared_ptr<Slot> slot_;
  };

  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}

  Receiver subscribe() {
    auto slot = std::make_shared<Slot>();
    std::lock_guard lock(mutex_);
    slots_.push_back(slot);
    return Receiver(std::move(slot));
  }

  void send(const T& value) {
    std::vector<std::shared_ptr<Slot>> live;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(slots_, [](const auto& weak) { return weak.expired(); });
      for (const auto& weak : slots_) {
        if (auto slot = weak.lock()) live.push_back(std::move(slot));
      }
    }
    for (const auto& slot : live) {
      {
        std::lock_guard lock(slot->mutex);
        if (slot->values.size() == capacity_) slot->values.pop_front();
        slot->values.push_back(value);
      }
      slot->readable.notify_all();
    }
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Slot>> slots_;
};

struct SessionInner;
class Transport;

// The data-channel session's tickers. Tests shorten them.
struct ControlTiming {
  std::chrono::milliseconds ping_period{2000};
  std::chrono::milliseconds settle_period{40};
};

class ControlSession {
 public:
  template <class T>
  using ClientResult = std::expected<T, client::ClientError>;

  using Timing = ControlTiming;

  // A session over a WebSocket to `url` (see ControlClient). It connects on the
  // first command that needs the connection. Plain ws:// is refused, as
  // "connect failed: …", unless the host is loopback.
  static ControlSession over_websocket(boost::asio::any_io_executor executor, std::string url,
                                       std::chrono::milliseconds timeout);
  static ControlSession over_websocket(boost::asio::any_io_executor executor, const client::ControlClient& client) {
    return over_websocket(std::move(executor), client.url, client.timeout);
  }
  // A session over an open "ctrl" channel; it counts as connected from the start.
  static ControlSession over_data_channel(boost::asio::any_io_executor executor, std::shared_ptr<ControlChannel> ctrl,
                                          std::chrono::milliseconds timeout, Timing timing = {});

  // Installs the "ptr" channel's handler and keeps it for pointer moves,
  // replacing an earlier one.
  void use_pointer_channel(const std::shared_ptr<ControlChannel>& ptr);
  // Cursor shapes (completed from the image cache) and positions.
  Broadcast<quillmere_protocol::HostEvent>::Receiver host_cursor();
  Broadcast<std::string>::Receiver host_clipboard();
  PointerPath& pointer();
  bool connected() const;

  // Sends without waiting for the host; a failure is logged.
  boost::asio::awaitable<void> send(quillmere_protocol::InputEvent event);
  // Sends and waits for the host's ImeStateEvent.
  boost::asio::awaitable<ClientResult<ImeStateEvent>> request(quillmere_protocol::InputEvent event);
  // Sends and waits as a request does; a failure is logged, the answer dropped.
  boost::asio::awaitable<void> send_awaited(quillmere_protocol::InputEvent event);
  boost::asio::awaitable<ClientResult<void>> connect();
  // Drops the connection (a data channel is drained first, up to the time-out)
  // and ends the worker.
  boost::asio::awaitable<void> disconnect();

 private:
  explicit ControlSession(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}
  static ControlSession start(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout, bool connected,
                              const std::function<std::shared_ptr<Transport>(std::shared_ptr<SessionInner>)>& transport);
  std::shared_ptr<SessionInner> inner_;
};

}  // namespace quillmere_network::session
