#pragma once
// A first-in first-out queue between any thread and Asio coroutines, with one
// receive permit: while a coroutine awaits pop(), try_pop() answers "nothing
// waiting" at once rather than competing with it. The producer closes the queue
// when nothing more will come; the receiver drains what is left and then sees
// Closed. The receiver can abandon it, after which push() fails.
//
// Threads: push(), close(), abandon(), try_pop() and on_arrival() from any
// thread; pop() from one coroutine at a time (a second pop() while one waits
// completes with Closed). A pop() completes on the awaiting coroutine's
// executor; the arrival hook runs on the thread that pushed or closed.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere_coordlink {

enum class PopError { Closed, Cancelled };

template <class T>
class AsyncQueue {
 public:
  using PopResult = std::expected<T, PopError>;

  // With a capacity, push() refuses a value once that many are queued.
  explicit AsyncQueue(std::optional<std::size_t> capacity = std::nullopt)
      : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
  }

  enum class PushResult { Queued, Full, Gone };

  PushResult push(T value) {
    std::function<void(PopResult)> waiter;
    std::function<void()> arrival;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->abandoned || state_->closed) return PushResult::Gone;
      if (state_->waiter) {
        waiter = std::move(state_->waiter);
        state_->waiter = nullptr;
      } else {
        if (state_->capacity && state_->queue.size() >= *state_->capacity) return PushResult::Full;
        state_->queue.push_back(std::move(value));
        arrival = state_->arrival;
      }
    }
    if (waiter) waiter(PopResult(std::move(value)));
    if (arrival) arrival();
    return PushResult::Queued;
  }

  // Called, without the queue's lock, after every value that waits to be
  // taken and at close: a receiver that polls with try_pop() can sleep until
  // then. Empty to remove it.
  void on_arrival(std::function<void()> arrival) {
    std::lock_guard lock(state_->mutex);
    state_->arrival = std::move(arrival);
  }

  // Nothing more will be pushed.
  void close() { finish([](State& s) { s.closed = true; }); }
  // The receiver has gone: queued values are dropped and push() fails from now on.
  void abandon() {
    finish([](State& s) {
      s.abandoned = true;
      s.queue.clear();
    });
  }
  bool abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->abandoned;
  }
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // A value; none when the queue is empty or a pop() is waiting; Closed once
  // closed and drained.
  std::expected<std::optional<T>, PopError> try_pop() {
    std::lock_guard lock(state_->mutex);
    if (state_->waiter) return std::optional<T>();
    if (state_->queue.empty()) {
      if (state_->closed) return std::unexpected(PopError::Closed);
      return std::optional<T>();
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return std::optional<T>(std::move(value));
  }

  // Waits for the next value. Completes on the awaiting coroutine's executor.
  boost::asio::awaitable<PopResult> pop() {
    // GCC 12 destroys a closure created inside a co_await expression twice (each
    // completed pop would drop one reference too many and free the state), so the
    // initiation is named in a statement of its own.
    auto initiation = [state = state_](auto handler) { start_pop(state, std::move(handler)); };
    PopResult result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(PopResult)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return result;
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<T> queue;
    std::optional<std::size_t> capacity;
    std::function<void(PopResult)> waiter;
    std::function<void()> arrival;
    std::uint64_t ticket = 0;
    bool closed = false;
    bool abandoned = false;
  };

  template <class Handler>
  static void start_pop(const std::shared_ptr<State>& state, Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto complete = [executor, shared](PopResult result) {
      boost::asio::post(executor, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    };
    std::unique_lock lock(state->mutex);
    if (!state->queue.empty()) {
      T value = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      complete(PopResult(std::move(value)));
      return;
    }
    if (state->closed || state->abandoned || state->waiter) {
      lock.unlock();
      complete(std::unexpected(PopError::Closed));
      return;
    }
    std::uint64_t ticket = ++state->ticket;
    state->waiter = complete;
    lock.unlock();
    if (slot.is_connected()) {
      slot.assign([state, ticket](boost::asio::cancellation_type) {
        std::function<void(PopResult)> waiter;
        {
          std::lock_guard lock(state->mutex);
          if (!state->waiter || state->ticket != ticket) return;
          waiter = std::move(state->waiter);
          state->waiter = nullptr;
        }
        waiter(std::unexpected(PopError::Cancelled));
      });
    }
  }

  template <class F>
  void finish(F change) {
    std::function<void(PopResult)> waiter;
    std::function<void()> arrival;
    {
      std::lock_guard lock(state_->mutex);
      change(*state_);
      if (state_->queue.empty() && state_->waiter) {
        waiter = std::move(state_->waiter);
        state_->waiter = nullptr;
      }
      arrival = state_->arrival;
    }
    if (waiter) waiter(std::unexpected(PopError::Closed));
    if (arrival) arrival();
  }

  std::shared_ptr<State> state_;
};

}  // namespace quillmere_coordlink
