/*
 * Sizes the host video stream for the current viewer and session. Pure rules turn quality mode,
 * route and reduce flag into pixel, bitrate and fps caps. ViewerState tracks whether a viewer is
 * connected and tells a listener on each change. StreamFit either refits the main-display stream
 * or creates a virtual display in the viewer's mode and moves capture onto it. All StreamFit
 * copies share one Shared block; background threads hold such copies, and transition_mutex
 * serialises fits, routes, preferences and resets so one session's steps never interleave with a
 * run's teardown.
 */
#include "quillmere_network/stream_fit.hpp"
#include "quillmere_network/thread_group.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "quillmere_base/log.hpp"

namespace quillmere_network::host_video {
namespace {

using namespace std::chrono_literals;
using quillmere_capture::virtual_display::VirtualDisplay;
using quillmere_capture::virtual_display::VirtualMode;

const quillmere_base::log::Logger log{"quillmere_network::host_video"};

// How often the lock watcher and mirror watchdog wake to check viewer, lock and mirror state.
constexpr auto kWatchPeriod = 1s;
// Delay before fitting windows to a new mode, and after removing a virtual display before
// restoring windows.
constexpr auto kWindowSettle = 600ms;
// Longest reset_locked waits for capture to leave a virtual display before removing it anyway.
constexpr auto kLeaveVirtualDisplay = 3s;
// Minimum spacing between remirror-failure warnings from one watchdog.
constexpr auto kRemirrorWarningEvery = 30s;
// Mode 0 takes the data-saver caps below, mode 1 the auto-speed bitrate, 2 is auto and 3 is high
// quality.
constexpr std::uint8_t kAutoQuality = 2;
constexpr std::uint8_t kHighQuality = 3;

// Any stored value of 4 or more is read as auto (2); 0 to 3 pass through.
std::uint8_t mode_of(std::uint8_t stored) { return stored >= 4 ? kAutoQuality : stored; }

// Turns the rules' 0, meaning no cap, into nullopt, the form the resizer setters take.
std::optional<std::uint32_t> unless_zero(std::uint32_t v) { return v ? std::optional(v) : std::nullopt; }

// Formats a cap for logs: 0 prints None, 800 prints Some(800).
std::string some_or_none(std::uint32_t cap) { return cap ? fmt::format("Some({})", cap) : "None"; }

}  // namespace

// ---- Caps ----

std::uint32_t pixel_cap_rule(std::uint8_t quality, bool relayed, bool reduced, std::uint32_t relay_cap,
                             std::uint64_t target_pixels) {
  const std::uint8_t m = mode_of(quality);
  std::optional<std::uint64_t> limit;
  // A relay allowing at least 4,000,000 bps gets the larger fast-relay pixel limit; a direct route
  // has no route limit.
  if (relayed) limit = relay_cap >= 4'000'000 ? kFastRelayPixels : kRelayPixels;
  // Mode 0 replaces the route limit with its own data-saver pixel budget.
  const std::optional<std::uint64_t> base = m == 0 ? std::optional<std::uint64_t>(kDataSaverPixels) : limit;
  std::uint64_t cap = 0;
  // Reduction applies to every mode except high quality: start from the smaller of base and the
  // current target, then drop to a quarter, never below kReducedPixelsFloor and never above the
  // start. E.g. no base and a 1920x1080 target give h = 2,073,600 and a cap of 518,400 when that
  // exceeds the floor.
  if (reduced && m != kHighQuality) {
    const std::uint64_t h = base ? std::min(*base, target_pixels) : target_pixels;
    cap = std::min(h, std::max<std::uint64_t>(h / 4, kReducedPixelsFloor));
  } else if (m == 0 || relayed) {
    // Unreduced, only mode 0 or a relayed route caps pixels; otherwise 0 means uncapped.
    cap = base.value_or(0);
  }
  // Target pixels are counted in 64 bits, so the cap is clamped into u32 range.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t bitrate_cap_rule(std::uint8_t quality, bool relayed, std::uint32_t relay_cap) {
  const std::uint8_t m = mode_of(quality);
  const std::optional<std::uint32_t> mode_limit =
      m == 0 ? std::optional(kDataSaverBitrate) : m == 1 ? std::optional(kAutoSpeedBitrate) : std::nullopt;
  // On a relay, an unknown relay cap (0) falls back to the data-saver bitrate, and a mode limit
  // can only lower it.
  if (relayed) {
    const std::uint32_t relay = relay_cap ? relay_cap : kDataSaverBitrate;
    return mode_limit ? std::min(relay, *mode_limit) : relay;
  }
  // Direct routes cap only modes 0 and 1; modes 2 and 3 return 0, no cap.
  return mode_limit.value_or(0);
}

// Only mode 0 limits frame rate; 0 means no fps cap.
std::uint32_t fps_cap_rule(std::uint8_t quality) { return mode_of(quality) == 0 ? kDataSaverFps : 0; }

// ---- Viewer-connected state ----

bool ViewerState::notify_viewer_connected(bool connected) {
  // exchange makes concurrent calls with the same value report only one change, so the hook and
  // listener fire once per real transition.
  if (connected_.exchange(connected) == connected) return false;
  // The connect hook runs only on connect and before the listener.
  if (connected && on_connect_) on_connect_();
  log.info("viewer connection state changed: {}", connected ? "connected" : "disconnected");
  // The listener is copied under the lock and called outside it, so a listener can replace itself
  // without deadlock and stays alive until the call returns.
  std::shared_ptr<const Listener> listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (listener) (*listener)(connected);
  return true;
}

void ViewerState::set_viewer_state_listener(std::optional<Listener> listener) {
  // next is declared before the lock, so the old listener swapped into it is destroyed after the
  // lock is released.
  auto next = listener ? std::make_shared<const Listener>(std::move(*listener)) : nullptr;
  std::lock_guard lock(listener_mutex_);
  listener_.swap(next);
}

ViewerState& viewer_state() {
  // Process-wide state made on first use; its connect hook notifies the capture library.
  static ViewerState state([] { quillmere_capture::notify_viewer_connected(); });
  return state;
}
void set_viewer_state_listener(std::optional<ViewerState::Listener> listener) {
  viewer_state().set_viewer_state_listener(std::move(listener));
}
bool is_viewer_connected() { return viewer_state().is_viewer_connected(); }

// ---- StreamFit ----

struct StreamFit::Shared {
  StreamResizer resizer;
  // Fixed at construction: when false, slot stays empty and fits only resize the main stream.
  bool has_slot;
  // Guards slot; the window fitter and mirror watchdog threads take it too.
  std::mutex slot_mutex;
  std::optional<VirtualDisplay> slot;
  std::atomic<bool> relayed{false};
  std::atomic<bool> reduced{false};
  std::atomic<std::uint8_t> quality{kAutoQuality};
  // Guards pending, the viewer area waiting for the screen to unlock, which the lock watcher
  // consumes.
  mutable std::mutex pending_mutex;
  std::optional<Viewport> pending;
  // Physical display size, used for main-display fits and for resets to the profile size.
  std::uint32_t display_width;
  std::uint32_t display_height;
  NetworkProfile preset;
  FitBackends b;
  std::shared_ptr<ViewerState> viewer;
  // Routes, fits, preferences and resets: a session's steps and a run's end never interleave.
  std::mutex transition_mutex;
  // Bumped by begin_run; end_run resets only when its number still matches.
  std::atomic<std::uint64_t> generation{0};
  // Requesting stop cuts short every sleep(), which ends the background loops.
  std::stop_source stop;
  // Last, so that it goes first: the threads end before the cells they use.
  ThreadGroup threads;

  Shared(StreamResizer r, bool slot, std::uint32_t w, std::uint32_t h, NetworkProfile p, FitBackends backends,
         std::shared_ptr<ViewerState> v)
      : resizer(std::move(r)), has_slot(slot), display_width(w), display_height(h), preset(p),
        b(std::move(backends)), viewer(std::move(v)) {}
};

// Copies of StreamFit share one Shared block, which is how the background threads reach its state.
StreamFit::StreamFit(StreamResizer resizer, bool virtual_display, std::uint32_t display_width,
                     std::uint32_t display_height, NetworkProfile preset, FitBackends backends,
                     std::shared_ptr<ViewerState> viewer)
    : s_(std::make_shared<Shared>(std::move(resizer), virtual_display, display_width, display_height, preset,
                                  std::move(backends), std::move(viewer))) {}

// Normalised through mode_of, so a stored 4 or more reads back as auto.
std::uint8_t StreamFit::quality() const { return mode_of(s_->quality.load()); }
bool StreamFit::relayed() const { return s_->relayed.load(); }
bool StreamFit::reduced() const { return s_->reduced.load(); }
const StreamResizer& StreamFit::resizer() const { return s_->resizer; }
ViewerState& StreamFit::viewer() const { return *s_->viewer; }
// Stop first so sleeping threads wake and leave their loops, then join them.
void StreamFit::shutdown() {
  s_->stop.request_stop();
  s_->threads.join();
}
std::uint64_t StreamFit::generation() const { return s_->generation.load(); }

std::optional<StreamFit::Viewport> StreamFit::pending_viewport() const {
  std::lock_guard lock(s_->pending_mutex);
  return s_->pending;
}

// Returns nullopt without locking when virtual displays are off.
std::optional<std::uint32_t> StreamFit::virtual_display_id() const {
  if (!s_->has_slot) return std::nullopt;
  std::lock_guard lock(s_->slot_mutex);
  return s_->slot ? std::optional(s_->slot->display_id()) : std::nullopt;
}

// The thread loops end when this returns false; the stop token lets shutdown cut a sleep short.
bool StreamFit::sleep(quillmere_base::Clock::Duration duration) const {
  return s_->b.clock->sleep_for(duration, s_->stop.get_token());
}

// Derives the cap from the current target size, so it must run after any resize or retarget that
// changes the target.
void StreamFit::apply_pixel_cap() {
  const auto target = s_->resizer.target();
  const std::uint32_t cap = pixel_cap_rule(s_->quality.load(), s_->relayed.load(), s_->reduced.load(),
                                           s_->b.relay_bitrate_cap(),
                                           static_cast<std::uint64_t>(target.width) * target.height);
  s_->resizer.set_pixel_cap(unless_zero(cap));
}

// Returns the raw cap, 0 meaning uncapped, for callers to compare and log.
std::uint32_t StreamFit::apply_bitrate_cap() {
  const std::uint32_t cap = bitrate_cap_rule(s_->quality.load(), s_->relayed.load(), s_->b.relay_bitrate_cap());
  s_->resizer.set_bitrate_cap(unless_zero(cap));
  return cap;
}

// Fits the profile to the physical display and viewer area; logs only when the resizer reports a
// change.
void StreamFit::fit_stream(std::uint32_t width, std::uint32_t height) {
  const auto config = s_->preset.fit_viewport(s_->display_width, s_->display_height, width, height);
  if (s_->resizer.resize(config)) {
    log.info("viewer area {}x{} → stream {}x{} @ {} kbps", width, height, config.width, config.height,
             config.bitrate / 1000);
  }
}

// Three paths, each ending with apply_pixel_cap: no virtual display support fits the main stream;
// a locked screen with no virtual display yet fits the main stream and defers; otherwise a virtual
// display is created or reused in the viewer's mode, with a main-stream fit as fallback on any
// failure.
void StreamFit::fit(std::uint32_t width, std::uint32_t height, std::uint16_t scale_percent,
                    const std::atomic<bool>* stopped) {
  std::lock_guard lock(s_->transition_mutex);
  if (stopped && stopped->load()) return;
  if (!s_->has_slot) {
    fit_stream(width, height);
    apply_pixel_cap();
    return;
  }
  bool present;
  {
    std::lock_guard lock(s_->slot_mutex);
    present = s_->slot.has_value();
  }
  const bool locked = s_->b.screen_locked();
  // With the screen locked, no virtual display yet and another display online, the virtual display
  // waits until unlock.
  if (!present && locked && s_->b.displays && s_->b.displays->other_online_displays(0) != 0) {
    fit_stream(width, height);
    refit_after_unlock(width, height, scale_percent);
    apply_pixel_cap();
    return;
  }

  std::string failure;
  // for_viewer yields no mode for an empty viewer area, which takes the fallback path.
  if (const auto mode = VirtualMode::for_viewer(width, height, scale_percent); !mode) {
    failure = fmt::format("empty viewer area {}x{}", width, height);
  } else {
    std::unique_lock lock(s_->slot_mutex);
    auto& slot = s_->slot;
    // A first display or a new mode saves window frames so reset can restore them, and later
    // starts the window fitter.
    const bool changes = !slot || !slot->mode() || *slot->mode() != *mode;
    if (changes) s_->b.save_window_frames();
    bool created = false;
    if (!slot) {
      auto made = VirtualDisplay::create(s_->b.displays);
      if (made) {
        slot.emplace(std::move(*made));
        created = true;
      } else {
        failure = made.error().to_string();
      }
    }
    if (failure.empty()) {
      if (auto applied = slot->set_mode(*mode); !applied) {
        failure = applied.error().to_string();
        // A display that never showed a mode is of no use; one that did keeps its last mode.
        if (!slot->mode()) slot.reset();
      } else {
        // The window fitter runs after any mode change; the mirror watchdog only for a newly
        // created display, as it lives while that display stays in the slot.
        const std::uint32_t d = slot->display_id();
        if (changes) start_window_fitter(d);
        if (created) start_mirror_watchdog(d);
        const std::uint32_t w = mode->pixel_width();
        const std::uint32_t h = mode->pixel_height();
        // Display and viewer size are both the mode's pixel size, so the stream fits the virtual
        // display one to one.
        const auto config = s_->preset.fit_viewport(w, h, w, h);
        s_->b.set_pointer_display(d);
        if (s_->resizer.retarget(d, config)) {
          log.info("viewer {}x{}@{}% → virtual display {} {}x{} pt → stream {}x{} @ {} kbps", width, height,
                   scale_percent, d, mode->width, mode->height, config.width, config.height, config.bitrate / 1000);
        }
      }
    }
  }
  // If the screen is locked, the virtual display is tried again after unlock.
  if (!failure.empty()) {
    log.warn("{}; fitting the stream to the viewer instead", failure);
    fit_stream(width, height);
    if (s_->b.screen_locked()) refit_after_unlock(width, height, scale_percent);
  }
  apply_pixel_cap();
}

// Later deferrals only overwrite pending so the watcher uses the newest area; only the first one
// starts a watcher.
void StreamFit::refit_after_unlock(std::uint32_t width, std::uint32_t height, std::uint16_t scale_percent) {
  bool was_pending;
  {
    std::lock_guard lock(s_->pending_mutex);
    was_pending = s_->pending.has_value();
    s_->pending = Viewport{width, height, scale_percent};
  }
  if (was_pending) return;
  log.info("Mac is locked — virtual display deferred until it is unlocked");
  start_lock_watcher();
}

// Polls every kWatchPeriod: a disconnected viewer clears pending and ends it; while locked it
// keeps waiting; once unlocked it takes pending, refits at most once and ends. fit takes its own
// locks, so none are held here.
void StreamFit::start_lock_watcher() {
  s_->threads.spawn([fit = *this]() mutable {
    while (fit.sleep(kWatchPeriod)) {
      if (!fit.s_->viewer->is_viewer_connected()) {
        std::lock_guard lock(fit.s_->pending_mutex);
        fit.s_->pending.reset();
        return;
      }
      if (fit.s_->b.screen_locked()) continue;
      std::optional<Viewport> pending;
      {
        std::lock_guard lock(fit.s_->pending_mutex);
        pending.swap(fit.s_->pending);
      }
      if (pending) {
        log.info("Mac unlocked — moving the session onto a virtual display");
        fit.fit(pending->width, pending->height, pending->scale_percent);
      }
      return;
    }
  });
}

// After kWindowSettle, fits windows only if this display is still in the slot; holding slot_mutex
// keeps the display from leaving mid-fit. A nullopt result is logged as missing permission.
void StreamFit::start_window_fitter(std::uint32_t display) {
  s_->threads.spawn([fit = *this, display] {
    if (!fit.sleep(kWindowSettle)) return;
    std::lock_guard lock(fit.s_->slot_mutex);
    if (!fit.s_->slot || fit.s_->slot->display_id() != display) return;
    const auto fitted = fit.s_->b.fit_windows_to_display(display);
    if (!fitted) {
      log.warn("no Accessibility permission — windows may extend past the display");
    } else if (*fitted > 0) {
      log.info("fitted {} window(s) onto virtual display {}", *fitted, display);
    }
  });
}

// Ends on stop, on disconnect or when the slot no longer holds this display, and skips locked
// periods. A broken mirror is restored and windows refitted; failures retry each period but warn
// at most every kRemirrorWarningEvery.
void StreamFit::start_mirror_watchdog(std::uint32_t display) {
  s_->threads.spawn([fit = *this, display]() mutable {
    std::optional<quillmere_base::Clock::TimePoint> last_warning;
    while (fit.sleep(kWatchPeriod)) {
      if (!fit.s_->viewer->is_viewer_connected()) return;
      if (fit.s_->b.screen_locked()) continue;
      std::unique_lock lock(fit.s_->slot_mutex);
      auto& slot = fit.s_->slot;
      if (!slot || slot->display_id() != display) return;
      if (slot->mirror_intact()) continue;
      if (auto remirrored = slot->remirror(); remirrored) {
        log.warn("displays were rearranged (lid closed or a display came or went) — virtual display {} is the main "
                 "display again",
                 display);
        // Released before starting the fitter, which takes slot_mutex itself after its settle
        // delay.
        lock.unlock();
        fit.start_window_fitter(display);
      } else {
        const auto now = fit.s_->b.clock->now();
        // E.g. failures at 0 s, 1 s ... 29 s warn only at 0 s; the next warning comes at 30 s.
        if (!last_warning || now - *last_warning >= kRemirrorWarningEvery) {
          last_warning = now;
          log.warn("{}; will retry", remirrored.error().to_string());
        }
      }
    }
  });
}

void StreamFit::preferences(VideoQualityMode video, AudioQualityPreference audio, const std::atomic<bool>* stopped) {
  std::lock_guard lock(s_->transition_mutex);
  if (stopped && stopped->load()) return;
  const auto v = static_cast<std::uint8_t>(video);
  s_->quality.store(v);
  s_->b.set_audio_preference(static_cast<std::uint8_t>(audio));
  // High quality also clears the reduce flag, so a later switch to another mode starts unreduced.
  if (video == VideoQualityMode::HighQuality) s_->reduced.store(false);
  // Caps are snapshotted so the log line appears only when one of them changed.
  const auto bitrate_before = s_->resizer.bitrate_cap();
  const auto pixels_before = s_->resizer.pixel_cap();
  const auto fps_before = s_->resizer.fps_cap();
  const std::uint32_t bitrate = apply_bitrate_cap();
  apply_pixel_cap();
  const std::uint32_t fps = fps_cap_rule(v);
  s_->resizer.set_fps_cap(unless_zero(fps));
  const auto pixels = s_->resizer.pixel_cap();
  if (bitrate_before != unless_zero(bitrate) || pixels_before != pixels || fps_before != unless_zero(fps)) {
    log.info("stream preferences updated: video={} audio={} (cap={} bps, px={}, fps={})",
             quillmere_protocol::stream::to_string(video), quillmere_protocol::stream::to_string(audio),
             some_or_none(bitrate), some_or_none(pixels.value_or(0)), some_or_none(fps));
  }
}

// Starts screen capture before route; reset_locked stops it even if the viewer never connects.
void StreamFit::viewer_arriving(const std::atomic<bool>* stopped) {
  std::lock_guard lock(s_->transition_mutex);
  if (stopped && stopped->load()) return;
  s_->b.capture_screen(true);
}

// Marks the viewer connected, starting audio capture only on a real change, records the route and
// recomputes caps.
void StreamFit::route(bool relayed, const std::atomic<bool>* stopped) {
  std::lock_guard lock(s_->transition_mutex);
  if (stopped && stopped->load()) return;
  if (!s_->viewer->is_viewer_connected()) s_->b.capture_screen(true);  // a session that did not say it arrives
  s_->b.session_started();
  if (s_->viewer->notify_viewer_connected(true)) s_->b.capture_system_audio(true);
  s_->b.set_audio_relayed(relayed);
  s_->relayed.store(relayed);
  const auto bitrate_before = s_->resizer.bitrate_cap();
  const auto pixels_before = s_->resizer.pixel_cap();
  apply_pixel_cap();
  const std::uint32_t bitrate = apply_bitrate_cap();
  const auto pixels = s_->resizer.pixel_cap();
  // A repeated call that leaves both caps unchanged logs nothing.
  if (bitrate_before == unless_zero(bitrate) && pixels_before == pixels) return;
  if (bitrate == 0) {
    log.info("direct route — stream caps lifted");
  } else {
    log.info("route={} — stream capped at {} kbps, {} px", relayed ? "relay" : "direct", bitrate / 1000,
             some_or_none(pixels.value_or(0)));
  }
}

// Takes no transition lock: it only sets the atomic flag and recomputes the pixel cap; nullopt
// logs as full size.
void StreamFit::reduce(bool on) {
  s_->reduced.store(on);
  const auto before = s_->resizer.pixel_cap();
  apply_pixel_cap();
  const auto cap = s_->resizer.pixel_cap();
  if (cap == before) return;
  const auto target = s_->resizer.target();
  log.info("stream {}x{} limited to {} px", target.width, target.height,
           cap ? std::to_string(*cap) : std::string("full size"));
}

void StreamFit::reset() {
  std::lock_guard lock(s_->transition_mutex);
  reset_locked();
}

// Resets any earlier session, then returns the new run's number; the first call returns 1.
std::uint64_t StreamFit::begin_run() {
  std::lock_guard lock(s_->transition_mutex);
  reset_locked();
  return ++s_->generation;
}

void StreamFit::end_run(std::uint64_t generation) {
  std::lock_guard lock(s_->transition_mutex);
  // A stale number, e.g. 1 after begin_run has returned 2, leaves the newer run untouched.
  if (s_->generation.load() == generation) reset_locked();
}

// Caller holds transition_mutex. Reports the disconnect, stops captures, clears pending and every
// cap and preference, takes the virtual display out, retargets the stream to the profile size,
// waits for capture to leave the display before destroying it, then restores the saved window
// frames.
void StreamFit::reset_locked() {
  if (s_->viewer->notify_viewer_connected(false)) s_->b.capture_system_audio(false);
  s_->b.capture_screen(false);  // also for a viewer who arrived but never connected
  s_->b.session_ended();
  {
    std::lock_guard lock(s_->pending_mutex);
    s_->pending.reset();
  }
  s_->resizer.set_bitrate_cap(std::nullopt);
  s_->resizer.set_rate(std::nullopt);
  s_->resizer.set_fps_cap(std::nullopt);
  s_->relayed.store(false);
  s_->reduced.store(false);
  s_->quality.store(kAutoQuality);
  s_->b.set_audio_preference(static_cast<std::uint8_t>(AudioQualityPreference::Auto));
  s_->resizer.set_pixel_cap(std::nullopt);
  s_->resizer.set_hide_cursor(false);

  // The display is moved out under slot_mutex, so the watchdog and window fitter see an empty slot
  // and exit, while the slow teardown below runs unlocked.
  std::optional<VirtualDisplay> removed;
  if (s_->has_slot) {
    std::lock_guard lock(s_->slot_mutex);
    if (s_->slot) {
      removed.emplace(std::move(*s_->slot));
      s_->slot.reset();
    }
  }
  if (removed) removed->unmirror();

  const auto config = s_->preset.to_encoder_config(s_->display_width, s_->display_height);
  s_->b.set_pointer_display(std::nullopt);
  if (s_->resizer.retarget(std::nullopt, config)) {
    log.info("stream back to profile size {}x{}", config.width, config.height);
  }
  if (removed) {
    // Waits up to kLeaveVirtualDisplay for the retarget to take effect before the display is
    // destroyed.
    if (!s_->resizer.wait_applied(kLeaveVirtualDisplay)) {
      log.warn("capture still on virtual display {} — removing it anyway", removed->display_id());
    }
    removed.reset();
    // This pause uses no stop token, so shutdown does not shorten it.
    s_->b.clock->sleep_for(kWindowSettle);
  }
  if (const int restored = s_->b.restore_windows(); restored > 0) {
    log.info("restored {} window(s) to their pre-session frames", restored);
  }
}

}  // namespace quillmere_network::host_video
