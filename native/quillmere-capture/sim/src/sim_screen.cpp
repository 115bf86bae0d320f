/*
 * Implements the simulated capture backend. SimBackend keeps only the chosen display and the
 * self-exclusion flag; everything else lives in the shared SimScreen. The test that holds the
 * screen can therefore script failures, stop the stream, signal changes and push frames while the
 * code under test drives the backend. Each call that records itself does so under the screen mutex
 * before any scripted failure is applied, so failed calls also appear in calls. Scripted failures
 * are used up front first, one per call.
 */
#include "quillmere_capture/sim/sim_screen.hpp"

#include <unistd.h>

#include <cmath>
#include <utility>

namespace quillmere_capture::sim {
namespace {

using quillmere_base::Clock;
using quillmere_base::fail;
using screen::Result;
using Op = SimScreen::Call::Op;

// Pops the next scripted failure, or returns none once the queue is empty; callers hold the screen
// mutex.
std::optional<CaptureError> take(std::deque<CaptureError>& q) {
  if (q.empty()) return std::nullopt;
  CaptureError e = q.front();
  q.pop_front();
  return e;
}

class SimBackend final : public screen::CaptureBackend {
 public:
  SimBackend(std::shared_ptr<SimScreen> screen, std::shared_ptr<Clock> clock)
      : s_(std::move(screen)), clock_(std::move(clock)) {}

  Result<void, CaptureError> start(const CaptureSettings& settings, std::shared_ptr<FrameQueue> frames) override {
    std::lock_guard lock(s_->mutex);
    record(Op::Start, settings);
    if (auto e = take(s_->start_failures)) return fail(*e);
    // When no display has been chosen, the main display is the one wanted. A missing display fails
    // only after any scripted start failure has been used up.
    if (!s_->displays.contains(wanted(display_))) return fail(CaptureError::no_display());
    s_->settings = settings;
    s_->queue = std::move(frames);
    s_->streaming = true;
    // A stream scripted to stop at once still starts successfully; only is_stopped, grab and
    // take_changes see it as stopped.
    s_->stopped = s_->stopped_on_start;
    // Marked as changed so that the first take_changes after a watched start reports true.
    s_->changed = true;
    excluded_self_ = false;
    return {};
  }

  Result<void, CaptureError> stop() override {
    std::lock_guard lock(s_->mutex);
    record(Op::Stop, s_->settings);
    s_->streaming = false;
    // The stopped flag is left as it is; the next start resets it.
    s_->queue.reset();
    return {};
  }

  Result<void, CaptureError> check_permission() override { return {}; }

  Result<void, CaptureError> resize(std::uint32_t width, std::uint32_t height) override {
    std::lock_guard lock(s_->mutex);
    CaptureSettings next = s_->settings;
    next.width = width;
    next.height = height;
    record(Op::Resize, next);
    // Checked before the failure queue, so a resize with no running stream does not use up a
    // scripted resize failure.
    if (!s_->streaming) return fail(CaptureError::start("resize before start"));
    if (auto e = take(s_->resize_failures)) return fail(*e);
    s_->settings = next;
    s_->changed = true;
    return {};
  }

  Result<void, CaptureError> retarget(std::optional<DisplayId> display, std::uint32_t width,
                                      std::uint32_t height) override {
    std::unique_lock lock(s_->mutex);
    CaptureSettings next = s_->settings;
    next.width = width;
    next.height = height;
    record(Op::Retarget, next, display);
    if (auto e = take(s_->retarget_failures)) return fail(*e);
    // Waits for the wanted display to appear: up to 30 checks, 100 ms of clock time apart, so
    // about 3 s with a real clock. The lock is dropped during each sleep so the test can add the
    // display in the meantime.
    for (int attempt = 0; attempt < 30; ++attempt) {
      if (s_->displays.contains(wanted(display))) {
        // The streaming check runs only once the display exists, so a missing display with no
        // stream still fails with no_display after the full wait.
        if (!s_->streaming) return fail(CaptureError::start("retarget before start"));
        display_ = display;
        s_->settings = next;
        s_->changed = true;
        return {};
      }
      lock.unlock();
      clock_->sleep_for(std::chrono::milliseconds(100));
      lock.lock();
    }
    return fail(CaptureError::no_display());
  }

  Result<bool, CaptureError> refresh_content_filter() override {
    std::lock_guard lock(s_->mutex);
    record(Op::Refresh, s_->settings);
    // Without a running stream, excluded_self_ keeps its previous value.
    if (!s_->streaming) return false;
    excluded_self_ = s_->refresh_excludes_self;
    return excluded_self_;
  }

  bool is_stopped() const override {
    std::lock_guard lock(s_->mutex);
    return !s_->streaming || s_->stopped;
  }

  CaptureSettings& settings() override { return s_->settings; }
  void set_display(std::optional<DisplayId> display) override { display_ = display; }
  bool excluded_self() const override { return excluded_self_; }

  void set_watched(bool watched) override {
    std::lock_guard lock(s_->mutex);
    s_->watched = watched;
    // Starting to watch counts as a change, so the watcher's first take_changes reports true.
    if (watched) s_->changed = true;
  }

  bool take_changes() override {
    std::lock_guard lock(s_->mutex);
    // While changes cannot be reported, the flag is kept, so a change made while unwatched shows
    // up once reporting resumes.
    if (!s_->streaming || s_->stopped || !s_->watched) return false;
    return std::exchange(s_->changed, false);
  }

  bool grab() override {
    {
      std::lock_guard lock(s_->mutex);
      // grabs counts only the grabs made while the stream runs.
      if (!s_->streaming || s_->stopped) return false;
      ++s_->grabs;
    }
    // emit_frame takes the mutex itself, so it is called only after the lock above is released. If
    // the stream stops in between, no frame is pushed but true is still returned.
    s_->emit_frame();
    return true;
  }

  void wait_until(Clock::TimePoint deadline, std::stop_token stop, int wake_fd) override {
    // Sleeps on the supplied clock rather than waiting on wake_fd. Afterwards, when wake_fd is
    // given, one 64-bit value is read from it and the read's result is ignored.
    clock_->sleep_until(deadline, stop);
    if (wake_fd >= 0) {
      std::uint64_t notices = 0;
      (void)!read(wake_fd, &notices, sizeof notices);
    }
  }

 private:
  DisplayId wanted(std::optional<DisplayId> display) const { return display.value_or(s_->main_display); }
  // Records the display passed in; for retarget that is the requested display, not the current
  // one.
  void record(Op op, const CaptureSettings& settings, std::optional<DisplayId> display) {
    s_->calls.push_back({op, display, settings});
  }
  void record(Op op, const CaptureSettings& settings) { record(op, settings, display_); }

  std::shared_ptr<SimScreen> s_;
  std::shared_ptr<Clock> clock_;
  std::optional<DisplayId> display_;
  bool excluded_self_ = false;
};

}  // namespace

void SimScreen::stop_stream() {
  std::lock_guard lock(mutex);
  stopped = true;
}

void SimScreen::change() {
  std::lock_guard lock(mutex);
  changed = true;
}

void SimScreen::emit_frame() {
  std::shared_ptr<FrameQueue> target;
  CaptureSettings now;
  {
    std::lock_guard lock(mutex);
    // Nothing is emitted while the stream is not running or has been stopped.
    if (!streaming || stopped) return;
    target = queue;
    now = settings;
  }
  CapturedFrame frame;
  // The surface is at least 2x2 while the frame reports the configured size: settings of 0x1 give
  // a 2x2 surface with a frame width of 0 and a height of 1.
  frame.surface = std::make_shared<MemorySurface>(std::max(now.width, 2u), std::max(now.height, 2u));
  frame.width = now.width;
  frame.height = now.height;
  // Pushed outside the lock, onto the queue that was copied under it.
  target->push(std::move(frame));
}

std::vector<SimScreen::Call> SimScreen::calls_of(Call::Op op) const {
  std::lock_guard lock(mutex);
  std::vector<Call> out;
  for (const auto& c : calls) {
    // Matching calls keep their recorded order.
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::unique_ptr<screen::CaptureBackend> make_sim_backend(std::shared_ptr<SimScreen> screen,
                                                         std::shared_ptr<Clock> clock) {
  return std::make_unique<SimBackend>(std::move(screen), std::move(clock));
}

}  // namespace quillmere_capture::sim
