#include "async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quillmere_identity {
namespace asio = boost::asio;

// A waiter sleeps on a timer that never expires by itself; the releasing task
// marks it granted and cancels the timer, which hands the lock over directly.
struct AsyncMutex::Waiter {
  explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor), asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;  // guarded by the mutex's mutex_
};

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(waiter);
  }
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) co_return Guard(this);
    std::erase(waiters_, waiter);
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  // The waiter's timer belongs to its own executor; cancel it there.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

}  // namespace quillmere_identity
