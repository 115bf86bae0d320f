#pragma once
// A bounded queue that threads push into without waiting and one coroutine at
// a time pops from. pop() completes with none once the queue is closed.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace quillmere_webrtc::media {

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is closed or full; the value is then dropped.
  bool push(T value) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (waiter_) {
      auto waiter = std::move(waiter_);
      waiter_ = {};
      lock.unlock();
      complete(std::move(waiter), std::optional<T>(std::move(value)));
      return true;
    }
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    return true;
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    queue_.clear();
    if (!waiter_) return;
    auto waiter = std::move(waiter_);
    waiter_ = {};
    lock.unlock();
    complete(std::move(waiter), std::nullopt);
  }

  template <class Token>
  auto pop(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (!queue_.empty() || closed_) {
            std::optional<T> value;
            if (!queue_.empty()) {
              value = std::move(queue_.front());
              queue_.pop_front();
            }
            lock.unlock();
            complete(Waiter::of(std::move(handler)), std::move(value));
            return;
          }
          waiter_ = Waiter::of(std::move(handler));
        },
        token);
  }

 private:
  // A waiting pop: its completion handler, type-erased, and the executor it
  // must complete on.
  struct Waiter {
    struct Callable {
      virtual ~Callable() = default;
      virtual void call(std::optional<T> value) = 0;
    };
    template <class H>
    struct Holder final : Callable {
      explicit Holder(H&& h) : handler(std::move(h)) {}
      void call(std::optional<T> value) override { std::move(handler)(std::move(value)); }
      H handler;
    };

    Waiter() = default;
    template <class H>
    static Waiter of(H handler) {
      Waiter w;
      w.executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
      w.callable = std::make_unique<Holder<H>>(std::move(handler));
      return w;
    }
    explicit operator bool() const { return static_cast<bool>(callable); }
    boost::asio::any_io_executor executor;
    std::unique_ptr<Callable> callable;
  };

  // Never completes inline: the waiter runs on its own executor.
  static void complete(Waiter waiter, std::optional<T> value) {
    boost::asio::post(waiter.executor, [callable = std::move(waiter.callable), value = std::move(value)]() mutable {
      callable->call(std::move(value));
    });
  }

  std::mutex mutex_;
  std::deque<T> queue_;
  std::size_t capacity_;
  bool closed_ = false;
  Waiter waiter_;
};

}  // namespace quillmere_webrtc::media
