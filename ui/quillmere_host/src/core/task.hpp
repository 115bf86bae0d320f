#pragma once
// Coroutines of the UI: every asynchronous step of the views' logic is a
// `Task`, written as the sequence of waits it is. A task starts at once and
// runs on the UI's event loop; a caller may `co_await` it (one awaiter) or
// drop it, and a dropped task still runs to its end and then frees itself.
//
// `Deferred<T>` is a value that arrives later (a channel's answer, a timer, a
// test's scripted reply): the coroutine waiting for it resumes inside
// `resolve`. `awaited(QFuture)` waits for a future of the bridge.
//
// Objects whose member coroutines may outlive the view that started them are
// held by `std::shared_ptr`, and each such coroutine keeps a reference to its
// object for as long as it runs; "still shown" is a flag the logic checks, as
// the views' rules say.
//
// Threads: the UI's event loop only.
#include <QFuture>
#include <QFutureWatcher>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace quillmere_host::core {

// Destroys every dropped task that has not ended, with the tasks each awaits.
// Only between events: never from inside a task.
void end_dropped_tasks();

namespace detail {

// The dropped tasks still running, by frame address.
void remember_dropped(std::coroutine_handle<> task);
void forget_dropped(std::coroutine_handle<> task);

struct PromiseBase {
  std::coroutine_handle<> continuation;
  bool detached = false;

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      auto& promise = self.promise();
      if (promise.continuation) return promise.continuation;
      // Nobody holds the task any more: the frame frees itself.
      if (promise.detached) {
        forget_dropped(self);
        self.destroy();
      }
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_never initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  // The views' logic reports failures as values; an exception is a defect.
  void unhandled_exception() const noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() const noexcept {}
  void take() const noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::Promise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  bool done() const { return !handle_ || handle_.done(); }

  bool await_ready() const noexcept { return handle_.done(); }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept { handle_.promise().continuation = awaiting; }
  T await_resume() { return handle_.promise().take(); }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}

  void release() {
    if (!handle_) return;
    if (handle_.done()) {
      handle_.destroy();
    } else if (handle_.promise().continuation) {
      // Still awaited, yet released: the coroutine awaiting it is being
      // destroyed, and nothing would take the task's result any more.
      handle_.destroy();
    } else {
      handle_.promise().detached = true;
      detail::remember_dropped(handle_);
    }
    handle_ = {};
  }

  std::coroutine_handle<promise_type> handle_;
};

// Runs a task to its end without anybody waiting for it.
template <class T>
void detach(Task<T> task) {
  (void)task;
}

template <class T>
class Deferred {
  struct State {
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };

 public:
  Deferred() : state_(std::make_shared<State>()) {}

  // The first value counts; later ones are ignored.
  void resolve(T value) const {
    if (state_->value) return;
    state_->value.emplace(std::move(value));
    if (auto waiter = std::exchange(state_->waiter, {})) waiter.resume();
  }
  bool resolved() const { return state_->value.has_value(); }
  bool awaited() const { return static_cast<bool>(state_->waiter); }

  struct Awaiter {
    std::shared_ptr<State> state;
    std::coroutine_handle<> waiting;
    Awaiter(std::shared_ptr<State> s) : state(std::move(s)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    // A waiting coroutine that is destroyed is not resumed by a later value.
    ~Awaiter() {
      if (waiting && state->waiter == waiting) state->waiter = {};
    }
    bool await_ready() const noexcept { return state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) noexcept {
      waiting = waiter;
      state->waiter = waiter;
    }
    T await_resume() { return *state->value; }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
struct WatcherOwner {
  QObject* watcher;
  const bool& fired;
  ~WatcherOwner() {
    if (!fired) delete watcher;
  }
};
}  // namespace detail

// Waits for a bridge future; its value, or `cancelled` when the future ends without one.
template <class T>
Task<T> awaited(QFuture<T> future, T cancelled) {
  if (!future.isFinished()) {
    Deferred<bool> finished;
    bool fired = false;
    auto* watcher = new QFutureWatcher<T>();
    // This coroutine resumes inside the watcher's signal, so a watcher that
    // fired goes later; one that never fired goes with this frame (the task
    // was ended while it waited).
    const detail::WatcherOwner owner{watcher, fired};
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, finished, &fired] {
      fired = true;
      watcher->deleteLater();
      finished.resolve(true);
    });
    watcher->setFuture(future);
    co_await finished;
  }
  if (future.isCanceled() || future.resultCount() == 0) co_return cancelled;
  co_return future.result();
}

}  // namespace quillmere_host::core
