#pragma once
// Stream fitting: what the capture produces while a viewer is connected —
// which display (the physical main display, or a virtual display sized to the
// viewer that the physical displays mirror), at which size and bitrate, under
// which caps for pixels, bitrate and frame rate. It reacts to the viewer's
// viewport and stream preferences, the route of the connection, the rate
// controller's reduced-resolution step and the end of a session, and it keeps
// the viewer-connected state that the host engine listens to.
//
// Threads: StreamFit is a handle; copies share every cell. Its operations may
// run on any thread: the media session's run time (route, reduce, the
// viewport and preference handlers), the media threads and the engine's
// callers (reset, begin_run, end_run), and the fit's own unnamed threads (the
// lock watcher, the window fitter, the mirror watchdog). The virtual-display
// slot's lock is held across the platform calls that create, configure and
// fit windows onto the virtual display, so fitting, re-mirroring and reset are
// serialised; routes and resets are serialised by a lock of their own, held
// while they report the viewer (the listener must not call back into the
// fit). reset blocks for up to about 3.6 s while a virtual display is removed,
// and route while the system audio's capture starts: call them where a thread
// may block. Other hooks are called with no lock held.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "quillmere_base/clock.hpp"
#include "quillmere_capture/pipeline.hpp"
#include "quillmere_capture/virtual_display.hpp"
#include "quillmere_codec/profile.hpp"
#include "quillmere_protocol/stream.hpp"

namespace quillmere_network::host_video {

using quillmere_capture::pipeline::StreamResizer;
using quillmere_codec::profile::NetworkProfile;
using quillmere_protocol::stream::AudioQualityPreference;
using quillmere_protocol::stream::VideoQualityMode;

// ---- Caps: pure rules over the fit's state ----

inline constexpr std::uint32_t kDataSaverPixels = 1'024'000;
inline constexpr std::uint32_t kRelayPixels = 1'398'784;      // relay cap below 4,000,000 bps
inline constexpr std::uint32_t kFastRelayPixels = 3'145'728;  // relay cap of 4,000,000 bps or more
inline constexpr std::uint32_t kReducedPixelsFloor = 518'400;
inline constexpr std::uint32_t kDataSaverBitrate = 2'000'000;
inline constexpr std::uint32_t kAutoSpeedBitrate = 10'000'000;
inline constexpr std::uint32_t kDataSaverFps = 30;

// Each rule gives 0 for "no cap". `quality` is the VideoQualityMode byte (4 or
// more reads as AutoQuality); `relay_cap` the process-wide relay bitrate cap (0: none).
std::uint32_t pixel_cap_rule(std::uint8_t quality, bool relayed, bool reduced, std::uint32_t relay_cap,
                             std::uint64_t target_pixels);
std::uint32_t bitrate_cap_rule(std::uint8_t quality, bool relayed, std::uint32_t relay_cap);
std::uint32_t fps_cap_rule(std::uint8_t quality);

// ---- Viewer-connected state ----

// Whether a viewer is connected, and the host engine's listener. The process
// uses one (viewer_state()); tests make their own.
class ViewerState {
 public:
  using Listener = std::function<void(bool)>;
  // `on_connect` runs on every change to connected (the capture rebuilds its
  // content filter then).
  explicit ViewerState(std::function<void()> on_connect = {}) : on_connect_(std::move(on_connect)) {}

  // Records the state; on a change logs it, runs `on_connect` when connected
  // and calls the listener (outside the lock). True when the state changed.
  bool notify_viewer_connected(bool connected);
  bool is_viewer_connected() const { return connected_.load(); }
  void set_viewer_state_listener(std::optional<Listener> listener);

 private:
  std::atomic<bool> connected_{false};
  std::function<void()> on_connect_;
  std::mutex listener_mutex_;
  std::shared_ptr<const Listener> listener_;
};

// The process-wide viewer state (VIEWER_CONNECTED and its listener).
ViewerState& viewer_state();
void set_viewer_state_listener(std::optional<ViewerState::Listener> listener);
bool is_viewer_connected();

// ---- What the fit acts on ----

struct FitBackends {
  // The display system for virtual displays; null means none can be created.
  std::shared_ptr<quillmere_capture::virtual_display::DisplayBackend> displays;
  std::function<bool()> screen_locked;
  std::function<void()> session_started;  // display-power measures of a viewer session
  std::function<void()> session_ended;
  std::function<std::optional<int>()> save_window_frames;
  // None when windows may not be moved.
  std::function<std::optional<int>(std::uint32_t display)> fit_windows_to_display;
  std::function<int()> restore_windows;
  // Where the viewer's pointer positions are mapped (none: the main display).
  std::function<void(std::optional<std::uint32_t>)> set_pointer_display;
  std::function<std::uint32_t()> relay_bitrate_cap;  // 0: none
  std::function<void(std::uint8_t)> set_audio_preference;
  std::function<void(bool)> set_audio_relayed;
  // The system audio is captured (and the host's own output left to the
  // session's mute) only while a viewer is connected.
  std::function<void(bool)> capture_system_audio;
  // The screen is grabbed and encoded (and its windows kept ready for a
  // privacy curtain) only while a viewer is served. Switched on as the viewer
  // arrives, well before it is reported connected (the report makes the UI
  // put up the curtain), and off at the reset. Never blocks.
  std::function<void(bool)> capture_screen;
  std::shared_ptr<quillmere_base::Clock> clock;
};

// The Linux set: RandR virtual displays, EWMH windows, logind power, the host's
// input injector, the relay cap of the ICE configuration and the pipeline's
// audio settings; `capture_system_audio` and `capture_screen` are left to the engine.
FitBackends linux_fit_backends();

class StreamFit {
 public:
  struct Viewport {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t scale_percent = 100;
    bool operator==(const Viewport&) const = default;
  };

  // `virtual_display`: the fit may create a virtual display (QUILLMERE_VIRTUAL_DISPLAY).
  StreamFit(StreamResizer resizer, bool virtual_display, std::uint32_t display_width, std::uint32_t display_height,
            NetworkProfile preset, FitBackends backends, std::shared_ptr<ViewerState> viewer);

  // The viewer's drawing area: a virtual display of its shape when possible,
  // else the stream fitted to it on the physical display. Nothing when
  // `stopped` is given and set, as for route: an ended session's input may
  // still drain after the next run began. Serialised with routes and resets,
  // so a session's fit is never undone halfway nor left after its reset.
  void fit(std::uint32_t width, std::uint32_t height, std::uint16_t scale_percent,
           const std::atomic<bool>* stopped = nullptr);
  void fit_stream(std::uint32_t width, std::uint32_t height);
  // Parks the viewport until the screen is unlocked.
  void refit_after_unlock(std::uint32_t width, std::uint32_t height, std::uint16_t scale_percent);
  // The viewer's quality choices as caps; nothing when `stopped` is given and set, as for fit.
  void preferences(VideoQualityMode video, AudioQualityPreference audio, const std::atomic<bool>* stopped = nullptr);
  // A viewer is being served (admitted, and connecting): the screen capture
  // resumes now, so that its first picture and the windows' redirection for
  // the curtain are ready when the viewer is connected. Nothing when
  // `stopped` is given and set, as for route.
  void viewer_arriving(const std::atomic<bool>* stopped = nullptr);
  // The session's route is known: viewer connected, system audio captured,
  // caps for the route. Nothing when `stopped` is given and set: a session
  // stopped before a newer run began must not report that run's viewer.
  // Routes and resets are serialised, so the connected flag and the capture
  // switch change together. Blocks while the capture starts.
  void route(bool relayed, const std::atomic<bool>* stopped = nullptr);
  void reduce(bool on);
  // Ends a session: viewer disconnected, screen capture paused, caps cleared,
  // the capture back on the main display at the preset's size, the virtual
  // display removed, windows restored.
  void reset();

  // A media run's resets, tagged so that a superseded run's late reset does
  // not tear down its successor: begin_run resets and starts a new
  // generation; end_run(g) resets only while g is still the newest.
  std::uint64_t begin_run();
  void end_run(std::uint64_t generation);
  std::uint64_t generation() const;

  std::uint8_t quality() const;  // 4 or more reads as 2
  bool relayed() const;
  bool reduced() const;
  std::optional<Viewport> pending_viewport() const;
  // The id of the virtual display in the slot, if any.
  std::optional<std::uint32_t> virtual_display_id() const;
  const StreamResizer& resizer() const;
  ViewerState& viewer() const;

  // Ends the fit's own threads at their next wake-up and waits for them.
  void shutdown();

 private:
  struct Shared;
  explicit StreamFit(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  void apply_pixel_cap();
  std::uint32_t apply_bitrate_cap();
  bool sleep(quillmere_base::Clock::Duration duration) const;
  void start_lock_watcher();
  void start_window_fitter(std::uint32_t display);
  void start_mirror_watchdog(std::uint32_t display);
  void reset_locked();

  std::shared_ptr<Shared> s_;
};

}  // namespace quillmere_network::host_video
