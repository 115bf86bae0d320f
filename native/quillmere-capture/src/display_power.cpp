/*
 * Keeps displays and the system awake around remote sessions through the PowerBackend interface. A
 * session holds one display-sleep inhibitor from session_started to session_ended. hold_awake
 * keeps a system-sleep inhibitor until a deadline that a release thread checks every tick.
 * watch_system_sleep starts a thread that holds a sleep-delay inhibitor, runs the caller's hook
 * when sleep is announced and then lets the system sleep. Each part of State has its own mutex,
 * and all timing uses the injected clock except the bounded wait for the watch thread to start.
 */
#include "quillmere_capture/display_power.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "quillmere_base/log.hpp"
#include "quillmere_base/thread_name.hpp"

namespace quillmere_capture::display_power {
namespace {

const quillmere_base::log::Logger log{"quillmere_capture::display_power"};

// Activity is declared at most once every 2 s, and that is logged at most once every 30 s.
constexpr auto kWakeInterval = std::chrono::seconds(2);
constexpr auto kWakeLogInterval = std::chrono::seconds(30);
// A hold ends up to about one tick after its deadline.
constexpr auto kHoldTick = std::chrono::seconds(1);
constexpr auto kWatchStartLimit = std::chrono::seconds(2);

}  // namespace

using quillmere_base::Clock;

struct DisplayPower::State {
  std::shared_ptr<PowerBackend> backend;
  std::shared_ptr<Clock> clock;

  std::atomic<bool> session_active{false};

  std::mutex no_display_sleep_mutex;
  std::unique_ptr<Inhibitor> no_display_sleep;

  std::mutex last_wake_mutex;
  std::optional<Clock::TimePoint> last_wake;
  std::mutex last_wake_log_mutex;
  std::optional<Clock::TimePoint> last_wake_log;

  struct Hold {
    std::unique_ptr<Inhibitor> inhibitor;
    Clock::TimePoint deadline;
  };
  std::mutex awake_hold_mutex;
  std::optional<Hold> awake_hold;
  std::jthread release_thread;  // serves the current hold and its extensions

  std::mutex on_sleep_mutex;
  SleepHook on_sleep = nullptr;
  // watch_started means a watch thread was launched and has not failed; watch_registered means it
  // obtained both the notices and the delay inhibitor.
  bool watch_started = false;
  bool watch_registered = false;
  std::jthread watch_thread;

  bool declare_activity() { return backend->declare_user_activity(); }
  void release_loop(std::stop_token stop);
  void watch_loop(std::stop_token stop, std::promise<bool> started);
};

DisplayPower::DisplayPower(std::shared_ptr<PowerBackend> backend, std::shared_ptr<Clock> clock)
    : state_(std::make_unique<State>()) {
  state_->backend = std::move(backend);
  state_->clock = std::move(clock);
}

DisplayPower::~DisplayPower() {
  // Stop the threads before the state they use goes away.
  state_->watch_thread = {};
  state_->release_thread = {};
}

void DisplayPower::session_started() {
  auto& s = *state_;
  // Only the first start in a run of sessions acts; repeated calls return at once until
  // session_ended.
  if (s.session_active.exchange(true)) return;
  {
    std::lock_guard lock(s.no_display_sleep_mutex);
    if (!s.no_display_sleep) {
      auto inhibitor = s.backend->inhibit(InhibitKind::DisplaySleep, kSessionAssertionName);
      // A refusal is logged and the session continues without the assertion; the next
      // session_started after an end tries again.
      if (inhibitor) {
        s.no_display_sleep = std::move(*inhibitor);
      } else {
        log.warn("display sleep assertion refused (IOReturn {:#x})", inhibitor.error().code);
      }
    }
  }
  // Displays are woken whether or not the assertion was granted.
  const bool woken = s.declare_activity();
  log.info("remote session: display sleep prevented, displays woken={}", woken);
}

void DisplayPower::session_ended() {
  auto& s = *state_;
  if (!s.session_active.exchange(false)) return;
  std::unique_ptr<Inhibitor> released;
  {
    std::lock_guard lock(s.no_display_sleep_mutex);
    released = std::move(s.no_display_sleep);
  }
  released.reset();  // outside the lock: releasing talks to the system
  log.info("remote session ended: display sleep allowed again");
}

bool DisplayPower::session_active() const { return state_->session_active.load(); }

void DisplayPower::wake_for_session() {
  auto& s = *state_;
  if (!s.session_active.load()) return;
  const auto now = s.clock->now();
  {
    std::lock_guard lock(s.last_wake_mutex);
    // Throttled: calls at 0 s, 1 s and 2.5 s declare activity only at 0 s and 2.5 s. The timestamp
    // is updated before declaring, so two concurrent callers cannot both get through.
    if (s.last_wake && now - *s.last_wake < kWakeInterval) return;
    s.last_wake = now;
  }
  const bool ok = s.declare_activity();
  std::lock_guard lock(s.last_wake_log_mutex);
  // Logging has its own throttle, so at most one of these warnings appears every 30 s however
  // often waking succeeds.
  if (!s.last_wake_log || now - *s.last_wake_log >= kWakeLogInterval) {
    s.last_wake_log = now;
    log.warn("no display to capture during a session — waking displays (ok={})", ok);
  }
}

bool DisplayPower::hold_awake(Clock::Duration duration) {
  auto& s = *state_;
  const auto deadline = s.clock->now() + duration;
  std::lock_guard lock(s.awake_hold_mutex);
  if (s.awake_hold) {
    // Extending a hold: a 10 s hold at t=0 followed by a 5 s hold at t=3 keeps the deadline at 10,
    // while a 20 s hold at t=3 moves it to 23.
    if (deadline > s.awake_hold->deadline) s.awake_hold->deadline = deadline;  // never shortened
    return true;
  }
  auto inhibitor = s.backend->inhibit(InhibitKind::SystemSleep, kWakeHoldName);
  if (!inhibitor) {
    log.warn("wake hold refused (IOReturn {:#x})", inhibitor.error().code);
    // No hold is recorded, so the next call asks the backend again.
    return false;
  }
  s.awake_hold = State::Hold{std::move(*inhibitor), deadline};
  // The previous release thread ended with its hold; joining it here is immediate.
  s.release_thread = std::jthread([&s](std::stop_token stop) { s.release_loop(stop); });
  return true;
}

void DisplayPower::State::release_loop(std::stop_token stop) {
  // The loop ends on a stop request, when the hold is gone, or once the deadline has passed. For
  // example, with a deadline at 2.5 s, the checks at 1, 2 and 3 s release the hold at 3 s. The
  // reset releases the inhibitor under the mutex.
  while (clock->sleep_for(kHoldTick, stop)) {
    std::lock_guard lock(awake_hold_mutex);
    if (!awake_hold) return;
    if (clock->now() >= awake_hold->deadline) {
      awake_hold.reset();
      return;
    }
  }
}

bool DisplayPower::screen_locked() { return state_->backend->screen_locked(); }

bool DisplayPower::displays_asleep() { return state_->backend->displays_asleep(); }

bool DisplayPower::watch_system_sleep(SleepHook hook) {
  auto& s = *state_;
  // If the thread does not answer within the limit, this returns false, but the thread keeps going
  // and stores its outcome in watch_registered for a later call.
  std::future<bool> started;
  {
    std::lock_guard lock(s.on_sleep_mutex);
    s.on_sleep = hook;
    // A later call only replaces the hook and reports whether the watch is
    // really registered, not merely that it was tried once.
    if (s.watch_started) return s.watch_registered;
    s.watch_started = true;
    std::promise<bool> promise;
    started = promise.get_future();
    s.watch_thread = std::jthread(
        [&s, p = std::move(promise)](std::stop_token stop) mutable { s.watch_loop(stop, std::move(p)); });
  }
  // Bounded in real time: this waits for the system to answer, not for the clock.
  if (started.wait_for(kWatchStartLimit) != std::future_status::ready) return false;
  return started.get();
}

void DisplayPower::State::watch_loop(std::stop_token stop, std::promise<bool> started) {
  quillmere_base::set_thread_name("quillmere-sleep-watch");
  auto notices = backend->sleep_notices();
  std::unique_ptr<Inhibitor> delay;
  if (notices) {
    auto inhibitor = backend->inhibit(InhibitKind::SleepDelay, kSessionAssertionName);
    if (inhibitor) delay = std::move(*inhibitor);
  }
  // Registration needs both the notices and the delay inhibitor; if either is missing, the thread
  // reports failure and exits.
  const bool ok = notices && delay;
  if (!ok) {
    log.warn("system sleep notifications unavailable: {}",
             notices ? "delay inhibitor refused" : notices.error().to_string());
  }
  {
    std::lock_guard lock(on_sleep_mutex);
    watch_registered = ok;
    // A failed registration may be tried again by a later call.
    if (!ok) watch_started = false;
  }
  // Set only after the flags are stored, so the waiting caller and any later call see the same
  // outcome.
  started.set_value(ok);
  if (!ok) return;

  // next returns none once a stop is requested, which ends the loop; a true notice announces sleep
  // and a false one a wake.
  while (auto going_to_sleep = (*notices)->next(stop)) {
    if (!*going_to_sleep) {
      // Woken: take the delay again so that the next sleep waits for us too.
      if (!delay) {
        auto inhibitor = backend->inhibit(InhibitKind::SleepDelay, kSessionAssertionName);
        if (inhibitor) {
          delay = std::move(*inhibitor);
        } else {
          log.warn("sleep delay refused after wake: {}", inhibitor.error().to_string());
        }
      }
      continue;
    }
    // The hook is copied under the mutex and called outside it, so watch_system_sleep may replace
    // it meanwhile.
    SleepHook hook;
    {
      std::lock_guard lock(on_sleep_mutex);
      hook = on_sleep;
    }
    if (hook) {
      hook();
      // The delay is held through the hook and the grace period after it; a stop during the grace
      // returns, and the delay is released as the thread unwinds.
      if (!clock->sleep_for(kSleepGrace, stop)) return;
    }
    // Without a hook the delay is dropped at once; it is taken again on the next wake notice.
    delay.reset();  // the system may sleep now
  }
}

}  // namespace quillmere_capture::display_power
