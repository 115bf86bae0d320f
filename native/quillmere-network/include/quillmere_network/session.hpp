#pragma once
// Pieces of the viewer's end of a control session: the unreliable pointer
// path beside the "ctrl" channel, and the cache that completes cursor shapes
// the host sent without their image.
//
// Threads: PointerPath is shared by the senders and the session's settle
// ticker: its pending event and channel slot each sit behind a mutex and the
// held-button count is atomic. CursorImages belongs to one session worker.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <quillmere_base/clock.hpp>
#include <quillmere_protocol/messages.hpp>

namespace quillmere_network::session {

using quillmere_protocol::InputEvent;

// What the session needs of a data channel ("ctrl" or "ptr"). Handlers run on
// the channel's own thread, one message at a time.
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  virtual bool is_open() const = 0;
  // One binary message; the error is the channel's description.
  virtual std::expected<void, std::string> send(quillmere_protocol::ByteView message) = 0;
  // Bytes accepted by send() and not yet handed to the network.
  virtual std::size_t buffered_amount() const = 0;
  virtual void close() = 0;
  virtual void on_message(std::function<void(quillmere_protocol::ByteView)> handler) = 0;
  virtual void on_close(std::function<void()> handler) = 0;
};

class PointerPath {
 public:
  // A move sent on "ptr" is repeated on "ctrl" once it has been the last one this long.
  static constexpr std::chrono::milliseconds kSettleAfter{80};

  explicit PointerPath(std::shared_ptr<quillmere_base::Clock> clock = quillmere_base::Clock::system())
      : clock_(std::move(clock)) {}

  void set_channel(std::shared_ptr<ControlChannel> channel);
  // The pointer channel while it is open.
  std::shared_ptr<ControlChannel> open_channel() const;
  // Whether the event may travel on the pointer channel: a move with no
  // button held. Presses, releases and scrolls drop any pending move.
  bool note(const InputEvent& event);
  void set_unsettled(InputEvent event);
  // The pending move once it is 80 ms old, taken once.
  std::optional<InputEvent> take_settled();
  std::uint8_t buttons_held() const { return buttons_held_.load(); }

 private:
  std::shared_ptr<quillmere_base::Clock> clock_;
  mutable std::mutex pending_mutex_;
  std::optional<std::pair<InputEvent, quillmere_base::Clock::TimePoint>> pending_;
  mutable std::mutex channel_mutex_;
  std::shared_ptr<ControlChannel> channel_;
  std::atomic<std::uint8_t> buttons_held_{0};
};

// PNG images of cursor shapes by hash: the host sends a shape's image only
// the first time. Bounded (least recently used goes first), since the host
// decides how many shapes there are.
class CursorImages {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  explicit CursorImages(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  quillmere_protocol::CursorShape fill(quillmere_protocol::CursorShape shape);
  std::size_t size() const { return images_.size(); }

 private:
  using Order = std::list<std::uint64_t>;
  void touch(Order::iterator it);

  std::size_t capacity_;
  Order order_;  // most recently used first
  std::unordered_map<std::uint64_t, std::pair<quillmere_protocol::Bytes, Order::iterator>> images_;
};

}  // namespace quillmere_network::session
