#pragma once
// A bounded first-in-first-out channel from any thread to one Asio coroutine.
// Senders are counted: once the last one is gone the receiver drains what is
// queued and then sees the end. Once the receiver is gone, sends fail. An
// optional merge rule lets a new value replace the last queued one instead of
// taking a slot (pointer moves superseding each other); an optional expendable
// rule names the values a full queue gives up first to make room for others
// (a pointer move rather than a key release); an optional byte bound limits
// what the queued values carry in all (texts), beside their number: a value
// that carries nothing (a key release, the session's end) always passes it.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quillmere_base/channel.hpp>

namespace quillmere_network::host::detail {

template <class T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
 public:
  using Merge = std::function<bool(const T& last, const T& next)>;
  using Expendable = std::function<bool(const T& value)>;
  struct ByteBound {
    std::function<std::size_t(const T& value)> bytes;  // what one value carries
    std::size_t capacity;
  };
  // Full: the new value was dropped. Displaced: it was queued in place of an
  // expendable one, which was dropped. BytesFull: the new value was dropped,
  // as it would take the queued values past the byte bound.
  enum class Push { Queued, Merged, Displaced, Full, BytesFull, Closed };

  explicit Channel(std::size_t capacity, Merge merge = {}, Expendable expendable = {},
                   std::optional<ByteBound> byte_bound = std::nullopt)
      : capacity_(capacity),
        merge_(std::move(merge)),
        expendable_(std::move(expendable)),
        byte_bound_(std::move(byte_bound)) {}

  void attach_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void detach_sender() {
    std::function<void()> waiter;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter();
  }
  // The receiver is gone, or takes nothing more: what is queued is dropped
  // (returns how much), later pushes fail and a waiting pop() sees the end.
  std::size_t drop_receiver() {
    std::deque<T> dropped;  // destroyed outside the lock
    std::function<void()> waiter;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(queue_);
      queued_bytes_ = 0;
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter();
    return dropped.size();
  }

  Push push(T value) {
    std::function<void()> waiter;
    Push result = Push::Queued;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return Push::Closed;
      const std::size_t bytes = bytes_of(value);
      if (merge_ && !queue_.empty() && merge_(queue_.back(), value)) {
        queued_bytes_ = queued_bytes_ - bytes_of(queue_.back()) + bytes;
        queue_.back() = std::move(value);
        return Push::Merged;
      }
      if (bytes > 0 && queued_bytes_ + bytes > byte_bound_->capacity) return Push::BytesFull;
      if (queue_.size() >= capacity_) {
        if (!expendable_ || expendable_(value)) return Push::Full;
        auto victim = std::find_if(queue_.begin(), queue_.end(), expendable_);
        if (victim == queue_.end()) return Push::Full;
        queued_bytes_ -= bytes_of(*victim);
        queue_.erase(victim);
        result = Push::Displaced;
      }
      queued_bytes_ += bytes;
      queue_.push_back(std::move(value));
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter();
    return result;
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t byte_capacity() const { return byte_bound_ ? byte_bound_->capacity : SIZE_MAX; }
  // True the first time only, so that a full queue is reported once (each bound once).
  bool note_overflow() { return !overflowed_.exchange(true); }
  bool note_byte_overflow() { return !bytes_overflowed_.exchange(true); }

  bool receiver_alive() const {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  // Empty: nothing queued yet; Closed: every sender gone and the queue
  // drained, or the receiver gone.
  std::expected<T, quillmere_base::RecvError> try_pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      const bool ended = senders_ == 0 || !receiver_alive_;
      return std::unexpected(ended ? quillmere_base::RecvError::Closed : quillmere_base::RecvError::Empty);
    }
    T value = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= bytes_of(value);
    return value;
  }

  // The next value; none once every sender is gone and the queue is drained,
  // or once the receiver is gone. Cancelling the awaiting coroutine completes the wait with operation_aborted.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      auto next = try_pop();
      if (next) co_return std::move(*next);
      if (next.error() == quillmere_base::RecvError::Closed) co_return std::nullopt;
      co_await wait_readable();
    }
  }

 private:
  boost::asio::awaitable<void> wait_readable() {
    auto self = this->shared_from_this();
    auto initiation = [self](auto handler) {
      auto executor = boost::asio::get_associated_executor(handler);
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      std::function<void(boost::system::error_code)> complete = [executor, shared](boost::system::error_code ec) {
        boost::asio::post(executor, [shared, ec]() mutable { (*shared)(ec); });
      };
      std::unique_lock lock(self->mutex_);
      if (!self->queue_.empty() || self->senders_ == 0 || !self->receiver_alive_) {
        lock.unlock();
        complete({});
        return;
      }
      std::uint64_t ticket = ++self->ticket_;
      self->waiter_ = [complete] { complete({}); };
      lock.unlock();
      if (slot.is_connected()) {
        slot.assign([self, ticket, complete](boost::asio::cancellation_type) {
          {
            std::lock_guard lock(self->mutex_);
            if (!self->waiter_ || self->ticket_ != ticket) return;
            self->waiter_ = nullptr;
          }
          complete(boost::asio::error::operation_aborted);
        });
      }
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        initiation, boost::asio::use_awaitable);
  }

  std::size_t bytes_of(const T& value) const { return byte_bound_ ? byte_bound_->bytes(value) : 0; }

  mutable std::mutex mutex_;
  std::deque<T> queue_;
  std::size_t capacity_;
  Merge merge_;
  Expendable expendable_;
  std::optional<ByteBound> byte_bound_;
  std::size_t queued_bytes_ = 0;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::function<void()> waiter_;
  std::uint64_t ticket_ = 0;
  std::atomic<bool> overflowed_{false};
  std::atomic<bool> bytes_overflowed_{false};
};

}  // namespace quillmere_network::host::detail
