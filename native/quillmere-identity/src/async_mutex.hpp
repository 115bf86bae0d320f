#pragma once
// A lock for coroutines: a task that waits for it is suspended, not blocking a
// thread. Waiters are served first come, first served. Cancelling a waiting
// task removes it from the queue; destroying the guard releases the lock, so a
// task that is given up mid-way never leaves the lock held.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

namespace quillmere_identity {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();

 private:
  struct Waiter;
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quillmere_identity
