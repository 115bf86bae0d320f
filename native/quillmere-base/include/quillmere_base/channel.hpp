#pragma once
// Multi-producer channels between threads, bounded or unbounded.
// The channel closes for the receiver when the last Sender is gone (after the
// queued values are drained), and for senders when the Receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmere_base {

enum class SendError {
  Full,    // bounded channel at capacity
  Closed,  // receiver gone or channel closed
};

enum class RecvError {
  Empty,    // nothing queued right now
  Timeout,  // nothing arrived in time
  Closed,   // every sender gone (or closed) and the queue drained
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::optional<std::size_t> cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::optional<std::size_t> capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;

  bool send_closed() const { return closed || !receiver_alive; }
  bool recv_closed() const { return closed || senders == 0; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value without waiting.
  std::expected<void, SendError> try_send(T value) {
    std::unique_lock lock(state_->mutex);
    if (state_->send_closed()) return std::unexpected(SendError::Closed);
    if (state_->capacity && state_->queue.size() >= *state_->capacity) {
      return std::unexpected(SendError::Full);
    }
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return {};
  }

  // Queues the value, waiting for room in a bounded channel.
  std::expected<void, SendError> send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] {
      return state_->send_closed() || !state_->capacity || state_->queue.size() < *state_->capacity;
    });
    if (state_->send_closed()) return std::unexpected(SendError::Closed);
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return {};
  }

  // True once the receiver is gone or the channel was closed.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->send_closed();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { detach(); }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock, RecvError::Empty);
  }

  // Waits until a value arrives or the channel closes.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->recv_closed(); });
    return take(lock, RecvError::Closed);
  }

  std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, timeout,
                              [&] { return !state_->queue.empty() || state_->recv_closed(); });
    return take(lock, RecvError::Timeout);
  }

  // Stops further sends; queued values can still be received.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->writable.notify_all();
    state_->readable.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // True when every sender is gone (queued values may remain).
  bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->recv_closed();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Called with the lock held; `otherwise` is the error when nothing is queued
  // and the channel is still open.
  std::expected<T, RecvError> take(std::unique_lock<std::mutex>& lock, RecvError otherwise) {
    if (state_->queue.empty()) {
      return std::unexpected(state_->recv_closed() ? RecvError::Closed : otherwise);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return value;
  }

  void detach() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel holding at most `capacity` values.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(std::nullopt);
}

}  // namespace quillmere_base
