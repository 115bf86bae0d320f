/*
 * Provides coroutine wake-ups without any stored permit. A Notifier keeps a shared, mutex-guarded
 * list of waiters, each with a single-slot channel; notify_all pushes one token into each channel
 * under the same lock that wait registers under. WatchedFlag stores its value inside notify_all's
 * change and waits in a loop until the value matches. TaskHandle runs a body on a strand of its
 * own, bound to a cancellation signal. The body's completion handler marks the task finished and
 * sets the ended flag that join waits on.
 */
#include "async/signals.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere_host_core::async {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {
struct Waiter {
  // Capacity 1: a second notification before the waiter resumes has nowhere to go and is dropped.
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> wake;
};
}  // namespace

struct Notifier::State {
  std::mutex mutex;
  std::list<std::shared_ptr<Waiter>> waiters;
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}
Notifier::~Notifier() = default;

asio::awaitable<void> Notifier::wait(std::function<bool()> done) {
  const auto executor = co_await asio::this_coro::executor;
  auto state = state_;
  auto waiter = std::make_shared<Waiter>(executor);
  std::list<std::shared_ptr<Waiter>>::iterator registered;
  {
    std::lock_guard lock(state->mutex);
    // Checking under the lock means a change made by notify_all lands either before the check
    // (done returns true) or after registration (the waiter is woken); it cannot fall in between.
    if (done && done()) co_return;
    registered = state->waiters.insert(state->waiters.end(), waiter);
  }
  // Leaves the list however the wait ends, cancellation included.
  struct Unregister {
    std::shared_ptr<State> state;
    std::list<std::shared_ptr<Waiter>>::iterator at;
    ~Unregister() {
      std::lock_guard lock(state->mutex);
      // The stored list iterator stays valid while other waiters are inserted or erased.
      state->waiters.erase(at);
    }
  } unregister{state, registered};
  co_await waiter->wake.async_receive(asio::use_awaitable);
}

void Notifier::notify_all(const std::function<void()>& change) {
  std::lock_guard lock(state_->mutex);
  if (change) change();
  // try_send fails only when the slot already holds a token, and that waiter will wake anyway, so
  // the result is ignored.
  for (const auto& waiter : state_->waiters) (void)waiter->wake.try_send(error_code{});
}

void WatchedFlag::set(bool value) {
  changed_.notify_all([&] { value_.store(value); });
}

asio::awaitable<void> WatchedFlag::until(bool wanted) {
  while (value_.load() != wanted) co_await changed_.wait([&] { return value_.load() == wanted; });
}

struct TaskHandle::State {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  WatchedFlag ended{false};
};

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>(executor);
  auto state = handle.state_;
  // The exception is ignored: a normal end, an exception or a cancellation all mark the task
  // ended.
  auto on_end = [state](const std::exception_ptr&) {
    state->finished.store(true);
    state->ended.set(true);
  };
  asio::co_spawn(state->strand, std::move(body), asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
  return handle;
}

void TaskHandle::abort() const {
  if (!state_) return;
  // The signal belongs to the task's strand: emitting anywhere else would race the task.
  asio::dispatch(state_->strand, [state = state_] {
    // Once the task has ended, nothing is emitted, so repeated aborts do nothing.
    if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto state = state_;
  co_await state->ended.until(true);
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  // With use_awaitable, a cancelled wait ends by throwing rather than by returning normally.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quillmere_host_core::async
