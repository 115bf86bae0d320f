#pragma once
// The engine's small coroutine primitives: a notification that wakes every
// coroutine waiting at that moment, a watched flag built on it, and a handle
// that aborts a spawned task.
//
// Threads: every member may be called from any thread. Waiters receive on a
// concurrent channel of their own, so a notification never touches another
// coroutine's executor; each wait is cancellable (awaitable operators and
// task aborts cancel it) and removes its registration on every path. A wait
// shares the notifier's state, so a suspended wait may be destroyed (with its
// run time) after the notifier.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

namespace quillmere_host_core::async {

// Wakes the coroutines that wait when notify_all() runs; stores no permit, so
// a wait that starts afterwards does not see an earlier notification.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Returns at the next notify_all(), or at once when `done` (checked under
  // the lock that notify_all's change runs under) already holds. `done` is
  // taken by value: a wait is often made before it is awaited.
  boost::asio::awaitable<void> wait(std::function<bool()> done = {});
  // Runs `change` under the lock, then wakes every current waiter.
  void notify_all(const std::function<void()>& change = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One boolean value that coroutines can wait on. Every set() wakes all
// watchers, also when the value does not change.
class WatchedFlag {
 public:
  explicit WatchedFlag(bool initial) : value_(initial) {}
  void set(bool value);
  bool get() const { return value_.load(); }
  // Returns once the value equals `wanted` (at once when it already does).
  boost::asio::awaitable<void> until(bool wanted);

 private:
  Notifier changed_;
  std::atomic<bool> value_;
};

// A spawned coroutine that can be aborted: the abort reaches it at its next
// wait as a terminal cancellation. Copies share the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Runs `body` on a strand of its own on `executor`.
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);
  // Idempotent; does nothing for an empty handle or a finished task.
  void abort() const;
  bool finished() const;
  // Returns once the task has ended (at once for an empty handle).
  boost::asio::awaitable<void> join() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sleeps for `duration` on the current executor (a cancellable wait).
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration);

}  // namespace quillmere_host_core::async
