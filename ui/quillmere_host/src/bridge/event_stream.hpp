#pragma once
// One event stream from the native side, fed by the messages arriving on its
// own port: items are buffered until somebody listens; an error item or a
// panic is delivered as an error and ends the stream; the end-of-stream
// message ends it. Ending closes the port, so later messages are refused.
//
// Threads: the UI's event loop only.
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/messages.hpp"
#include "bridge/ports.hpp"

namespace quillmere_host::bridge {

template <class Item>
class EventStream {
 public:
  struct Listener {
    std::function<void(const Item&)> on_item;
    std::function<void(const BridgeFailure&)> on_error;
    std::function<void()> on_done;
  };

  // Opens the stream's port; it listens at once and buffers.
  static EventStream open() {
    EventStream stream;
    std::weak_ptr<State> weak = stream.state_;
    stream.state_->port = open_port([weak](const QByteArray& bytes) {
      if (auto state = weak.lock()) state->receive(bytes);
    });
    return stream;
  }

  std::int64_t port() const { return state_->port; }

  void listen(Listener listener) {
    state_->listener = std::move(listener);
    state_->flush();
  }
  void pause() { state_->paused = true; }
  void resume() {
    state_->paused = false;
    state_->flush();
  }
  void cancel() {
    state_->listener.reset();
    state_->buffered.clear();
    state_->close();
  }

 private:
  using Event = Message<Item>;

  struct State {
    std::int64_t port = 0;
    bool closed = false;
    bool paused = false;
    std::optional<Listener> listener;
    std::deque<Event> buffered;

    ~State() { close(); }

    void close() {
      if (!closed) close_port(port);
      closed = true;
    }

    void receive(const QByteArray& bytes) {
      if (closed) return;
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
      auto event = read_message<Item>({data, static_cast<std::size_t>(bytes.size())}, true,
                                      BridgeFailure::Kind::StreamItem);
      const bool last = !std::holds_alternative<Item>(event);
      if (last) close();
      buffered.push_back(std::move(event));
      if (last && std::holds_alternative<BridgeFailure>(buffered.back())) buffered.emplace_back(EndOfStream{});
      flush();
    }

    void flush() {
      while (listener && !paused && !buffered.empty()) {
        auto event = std::move(buffered.front());
        buffered.pop_front();
        // A copy of the listener: a handler may cancel the stream while it runs.
        const Listener current = *listener;
        if (auto* item = std::get_if<Item>(&event)) {
          if (current.on_item) current.on_item(*item);
        } else if (auto* failure = std::get_if<BridgeFailure>(&event)) {
          if (current.on_error) current.on_error(*failure);
        } else if (current.on_done) {
          current.on_done();
        }
      }
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillmere_host::bridge
