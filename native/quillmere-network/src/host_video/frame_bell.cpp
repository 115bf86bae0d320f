#include "quillmere_network/frame_bell.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere_network::host_video {

namespace asio = boost::asio;

void FrameBell::ring() {
  std::lock_guard lock(mutex_);
  ++rings_;
  if (!waiter_) return;
  // Under the lock: a wait that ends takes itself out under it, before its
  // run time can go, so the executor is still there.
  asio::post(waiter_->executor, [timer = waiter_->timer] {
    if (auto t = timer.lock()) t->cancel();
  });
  waiter_.reset();
}

std::uint64_t FrameBell::rings() const {
  std::lock_guard lock(mutex_);
  return rings_;
}

asio::awaitable<void> FrameBell::wait(std::uint64_t seen, std::chrono::nanoseconds limit) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  auto waiter = std::make_shared<Waiter>(Waiter{timer->get_executor(), timer});
  {
    std::lock_guard lock(mutex_);
    if (rings_ != seen) co_return;
    waiter_ = waiter;
  }
  struct Leave {
    FrameBell& bell;
    std::shared_ptr<Waiter> waiter;
    ~Leave() {
      std::lock_guard lock(bell.mutex_);
      if (bell.waiter_ == waiter) bell.waiter_.reset();
    }
  } leave{*this, waiter};
  boost::system::error_code cancelled;  // rung before the limit
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
}

}  // namespace quillmere_network::host_video
