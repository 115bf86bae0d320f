#include "supervision.hpp"

#include <algorithm>
#include <cmath>

#include "quillmere_base/log.hpp"

namespace quillmere_capture::pipeline {
namespace {

using quillmere_base::Clock;
using namespace std::chrono_literals;

const quillmere_base::log::Logger log{"quillmere_capture::pipeline"};

constexpr auto kKeyframeStall = 1s;
constexpr auto kMissingDisplayRetry = 1s;
constexpr auto kFilterRetryGap = 2s;
constexpr std::uint8_t kFilterRetries = 3;
constexpr std::uint32_t kAdviceAfter = 4;

std::uint32_t saturating_inc(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

Clock::Duration frame_interval(double fps) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(1.0 / (fps > 0 ? fps : 30.0)));
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> capped_size(std::uint32_t width, std::uint32_t height,
                                                    std::optional<std::uint32_t> pixel_cap) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (!pixel_cap || pixels <= *pixel_cap) return {width, height};
  const double scale = std::sqrt(static_cast<double>(*pixel_cap) / static_cast<double>(pixels));
  auto side = [&](std::uint32_t v) {
    auto scaled = static_cast<std::uint32_t>(static_cast<double>(v) * scale) & ~1u;
    return scaled < 3 ? 2u : scaled;
  };
  return {side(width), side(height)};
}

CaptureSupervisor::CaptureSupervisor(std::unique_ptr<screen::CaptureBackend> backend, SupervisorContext context)
    : backend_(std::move(backend)), ctx_(std::move(context)) {}

Clock::Duration CaptureSupervisor::backoff() const {
  if (display_missing_) return kMissingDisplayRetry;
  // 3 × 2^n seconds, at most 30: 3, 6, 12, 24, 30, 30, …
  if (frameless_restarts_ >= 4) return 30s;
  return std::min<Clock::Duration>(std::chrono::seconds(3u << frameless_restarts_), 30s);
}

void CaptureSupervisor::begin() {
  // The backend keeps this across its stops and starts.
  watched_ = !ctx_.watched || ctx_.watched->load();
  backend_->set_watched(watched_);
  last_handled_ = ctx_.resizer.requested();
  filter_generation_ = content_filter_refresh_gen();
  frames_at_last_restart_ = frames_delivered();
  auto started = backend_->start(ctx_.settings, ctx_.frames);
  if (started) {
    started_once_ = true;
    return;
  }
  log.error("capture start failed: {} — retrying", started.error().to_string());
  last_restart_ = ctx_.clock->now();
  if (started.error().kind == CaptureError::Kind::NoDisplay) {
    display_missing_ = true;
  } else {
    frameless_restarts_ = 1;
  }
}

void CaptureSupervisor::tick() {
  const Clock::TimePoint now = ctx_.clock->now();
  const bool stopped = backend_->is_stopped();
  // Nothing is grabbed while no viewer watches: a request waits for one.
  if (watched_ && ctx_.keyframe_request->load()) {
    if (!keyframe_pending_since_) keyframe_pending_since_ = now;
  } else {
    keyframe_pending_since_.reset();
  }

  if (!last_restart_ || now - *last_restart_ >= backoff()) {
    const char* reason = nullptr;
    if (stopped) {
      reason = "stopped by the system";
    } else if (keyframe_pending_since_ && now - *keyframe_pending_since_ >= kKeyframeStall) {
      // The encode thread clears the flag whenever it takes a frame: a flag
      // left set for a second means no frame reached the encoder.
      reason = "delivered no frame for a keyframe";
    }
    if (reason) restart(reason, now);
  }

  if (ctx_.resizer.requested() != last_handled_) apply_requests();

  const std::uint64_t generation = content_filter_refresh_gen();
  if (generation != filter_generation_) {
    filter_generation_ = generation;
    filter_retries_ = 0;
    refresh_filter(true, now);
  } else if (generation != 0 && !backend_->excluded_self() && filter_retries_ < kFilterRetries) {
    if (!last_filter_attempt_ || now - *last_filter_attempt_ >= kFilterRetryGap) {
      ++filter_retries_;
      refresh_filter(false, now);
    }
  }
}

Clock::TimePoint CaptureSupervisor::step() {
  const Clock::TimePoint now = ctx_.clock->now();
  const bool watched = !ctx_.watched || ctx_.watched->load();
  if (watched != watched_) {
    watched_ = watched;
    if (watched) {
      log.info("capture resumed for a viewer");
      // The viewer's decoder starts from a keyframe: any other frame predicts
      // from pictures it never saw. It is grabbed at once, before the backend
      // gets ready to follow the screen (which may take a while: the windows
      // are redirected for the curtain).
      ctx_.keyframe_request->store(true);
      if (!backend_->is_stopped() && backend_->grab()) last_grab_ = now;
    } else {
      log.info("capture paused: no viewer");
    }
    backend_->set_watched(watched);
  }
  frame_wanted_ = backend_->take_changes() || frame_wanted_;
  if (!watched_ || backend_->is_stopped()) return Clock::TimePoint::max();

  // A static screen brings no frame of itself: a keyframe request and a
  // viewer's input (whose latency mark a frame must carry) ask for one. The
  // input being applied is looked at before the mark, which it precedes.
  const bool applying = ctx_.input_applying && ctx_.input_applying();
  const auto mark = ctx_.input_mark ? ctx_.input_mark() : std::nullopt;
  const bool new_input = mark && mark->applied_us != last_input_applied_us_;
  if (!new_input) {
    input_seen_at_.reset();
  } else if (!input_seen_at_) {
    input_seen_at_ = now;
  }
  const bool keyframe = ctx_.keyframe_request->load();
  if (!frame_wanted_ && !keyframe) {
    if (!new_input) return now + kLook;
    // The input's own change (a window's redraw) is what its frame should show.
    if (now - *input_seen_at_ < kInputEffectWait) return *input_seen_at_ + kInputEffectWait;
  }
  // The change may be the input's own, and the frame that shows it carries its mark.
  if (applying) return now + kApplyingLook;
  const Clock::Duration interval = frame_interval(backend_->settings().fps);
  if (last_grab_ && now - *last_grab_ < interval) return *last_grab_ + interval;
  last_grab_ = now;
  if (backend_->grab()) {
    frame_wanted_ = false;
    if (mark) last_input_applied_us_ = mark->applied_us;
    input_seen_at_.reset();
  }
  return now + kLook;
}

void CaptureSupervisor::restart(const char* reason, Clock::TimePoint now) {
  if (!display_missing_) log.warn("capture stream {} — restarting it", reason);
  const bool frameless = frames_delivered() == frames_at_last_restart_;
  (void)backend_->stop();
  backend_->set_display(current_display_);
  const CaptureSettings settings = started_once_ ? backend_->settings() : ctx_.settings;
  auto started = backend_->start(settings, ctx_.frames);
  if (started) {
    log.info("capture stream restarted");
    started_once_ = true;
    if (restarted_before_ && frameless) {
      frameless_restarts_ = saturating_inc(frameless_restarts_);
      if (frameless_restarts_ == kAdviceAfter) {
        log.error("screen capture returned no frame after {} restarts — backing off; if this persists, restart the Mac",
                  kAdviceAfter);
      }
    } else {
      frameless_restarts_ = 0;
    }
    display_missing_ = false;
    // The restart ran with the latest requested target, so a change that had
    // failed is in effect now.
    ctx_.resizer.clear_failure();
  } else if (started.error().kind == CaptureError::Kind::NoDisplay) {
    if (!display_missing_) log.error("capture restart failed: {}", started.error().to_string());
    if (ctx_.wake_displays) ctx_.wake_displays();
    display_missing_ = true;
  } else {
    log.error("capture restart failed: {}", started.error().to_string());
    frameless_restarts_ = saturating_inc(frameless_restarts_);
    display_missing_ = false;
  }
  frames_at_last_restart_ = frames_delivered();
  restarted_before_ = true;
  keyframe_pending_since_.reset();
  last_restart_ = now;
}

void CaptureSupervisor::apply_requests() {
  const std::uint64_t request = ctx_.resizer.requested();
  const StreamTarget target = ctx_.resizer.snapshot();
  const auto [width, height] = capped_size(target.config.width, target.config.height, ctx_.resizer.pixel_cap());
  const double fps = ctx_.resizer.effective_fps(target.config.fps);
  CaptureSettings& settings = backend_->settings();
  settings.shows_cursor = !ctx_.resizer.hide_cursor();
  if (fps > 0) settings.fps = fps;

  auto changed = target.display == current_display_ ? backend_->resize(width, height)
                                                     : backend_->retarget(target.display, width, height);
  bool ok = changed.has_value();
  if (!changed) {
    log.warn("capture retarget/resize failed ({}); restarting the stream", changed.error().to_string());
    (void)backend_->stop();
    backend_->set_display(target.display);
    CaptureSettings wanted = backend_->settings();
    wanted.width = width;
    wanted.height = height;
    wanted.captures_audio = ctx_.settings.captures_audio;
    auto started = backend_->start(wanted, ctx_.frames);
    ok = started.has_value();
    if (!started) {
      log.error("capture restart failed: {}", started.error().to_string());
      // The back-off restart brings up the latest target, not the old one.
      backend_->settings() = wanted;
    }
  }
  if (ok) log.info("capture resized to {}x{} @ {} fps", width, height, backend_->settings().fps);
  // Adopted either way: on success it is where the capture is, on failure
  // where the next restart puts it.
  current_display_ = target.display;
  ctx_.resizer.acknowledge(request, ok);
  last_handled_ = request;
}

void CaptureSupervisor::refresh_filter(bool generation_changed, Clock::TimePoint now) {
  const bool excluded_before = backend_->excluded_self();
  auto refreshed = backend_->refresh_content_filter();
  last_filter_attempt_ = now;
  if (!refreshed) {
    log.warn("capture filter refresh failed: {}", refreshed.error().to_string());
    return;
  }
  if (generation_changed || (!excluded_before && *refreshed)) ctx_.keyframe_request->store(true);
}

void CaptureSupervisor::end() {
  if (!backend_) return;
  if (auto stopped = backend_->stop(); !stopped) log.warn("capture stop: {}", stopped.error().to_string());
  backend_.reset();
}

void CaptureSupervisor::run(const std::atomic<bool>& running, std::stop_token stop) {
  begin();
  Clock& clock = *ctx_.clock;
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop;
  if (ctx_.wakeup) wake_on_stop.emplace(stop, [wakeup = ctx_.wakeup] { wakeup->notify(); });
  const int wake_fd = ctx_.wakeup ? ctx_.wakeup->fd() : -1;
  Clock::TimePoint next_tick = clock.now() + kTick;
  while (running.load() && !stop.stop_requested()) {
    const Clock::TimePoint next_frame = step();
    backend_->wait_until(std::min(next_tick, next_frame), stop, wake_fd);
    if (clock.now() >= next_tick) {
      tick();
      next_tick = clock.now() + kTick;
    }
  }
  end();
}

}  // namespace quillmere_capture::pipeline
