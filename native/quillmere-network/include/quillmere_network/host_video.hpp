#pragma once
// The host video engine: the long-lived owner of what must outlive a single
// viewer — the running capture-encode pipeline, the frame forwarder that
// hands encoded frames to whichever media session runs, the stream fit, and
// the slot of the one media session that may run at a time. Media sessions
// receive MediaHostHooks, through which they steer capture, rate and
// resolution without knowing the engine.
//
// Threads: the engine is shared (std::shared_ptr); its operations may be
// called from any thread. The frame forwarder is one thread per engine that
// owns the pipeline and stops it when it ends. The media-task slot and the
// process-wide engine slot are separate mutexes held for short work only.
// Resets of the stream fit (stop_media, uninstall_engine, the engine's
// destruction) and the last release of an uninstalled engine run on the
// blocking executor (by default a thread of the engine's own), never on the
// caller: a reset can take seconds while a virtual display is removed, and
// the callers are async workers. The forwarder, the media threads, the
// blocking work and the stream fit's threads are the engine's: its
// destruction waits for them, so none outlives it. Hooks and listeners are
// called with no lock held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere_base/channel.hpp"
#include "quillmere_base/result.hpp"
#include "quillmere_capture/pipeline.hpp"
#include "quillmere_codec/profile.hpp"
#include "quillmere_network/host.hpp"
#include "quillmere_network/port_map.hpp"
#include "quillmere_network/rate_control.hpp"
#include "quillmere_network/stream_fit.hpp"
#include "quillmere_network/thread_group.hpp"

namespace quillmere_network::host_video {

class FrameBell;

using quillmere_capture::pipeline::AudioPacket;
using quillmere_capture::pipeline::EncodedFrame;
using rate_control::RateHooks;

inline constexpr std::size_t kFrameChannelDepth = 16;
inline constexpr auto kForwarderPoll = std::chrono::milliseconds(50);

// The session's frame source: the engine holds it, the forwarder feeds it.
using FrameReceiver = quillmere_base::Receiver<EncodedFrame>;
using AudioReceiver = quillmere_base::Receiver<AudioPacket>;

// What the engine hands to every media session. Copies share every callable and flag.
struct MediaHostHooks {
  std::optional<host::ControlHostConfig> control;         // none: the viewer's input is not bound
  std::shared_ptr<std::atomic<bool>> keyframe_requested;  // the pipeline's keyframe request
  std::shared_ptr<std::atomic<bool>> stop;                // set when the session must end
  std::optional<port_map::PortMapperConfig> port_mapper;  // filled by the cloud media thread
  std::optional<RateHooks> rate;                          // none: adaptive bitrate off
  std::function<void()> on_viewer_arriving;               // may block; nothing once `stop` is set
  std::function<void(bool relayed)> on_route;             // blocks; nothing once `stop` is set
  std::function<void()> on_viewer_cursor;  // the viewer draws the pointer: hide it in the capture
  // The pipeline's audio packets; none when no audio is captured. Each packet is received once.
  std::shared_ptr<AudioReceiver> audio;
  // Rings for every frame the forwarder hands on and when `stop` is set; the
  // session rings it for its own events too (none: the session looks every 2 ms).
  std::shared_ptr<FrameBell> frame_bell;
};

// Environment switches: off only when the value is exactly "0".
bool virtual_display_enabled();  // QUILLMERE_VIRTUAL_DISPLAY, read once in start
bool adaptive_bitrate_enabled();  // QUILLMERE_ADAPTIVE_BITRATE, read at every spawn
bool pacing_enabled();            // QUILLMERE_PACING, read at every spawn with adaptive bitrate on
bool port_mapping_enabled();      // QUILLMERE_PORT_MAPPING, read once per cloud media thread

// Where the forwarder takes encoded frames from: the pipeline, or a test's script.
class EncodedFrameSource {
 public:
  virtual ~EncodedFrameSource() = default;
  virtual bool is_running() const = 0;
  virtual quillmere_base::Result<EncodedFrame, quillmere_base::RecvError> recv_timeout(
      std::chrono::nanoseconds timeout) = 0;
  virtual void stop() = 0;
};

// The frame forwarder's loop: offers every frame to `frames` without blocking
// while the source runs and `shutdown` is clear; a frame that does not fit is
// dropped, and while a viewer is connected the keyframe flag is set so that
// the viewer's decoder recovers. On leaving it releases `frames` (a running
// session then sees its source closed) and stops the source.
void forward_frames(EncodedFrameSource& source, quillmere_base::Sender<EncodedFrame> frames,
                    const std::atomic<bool>& shutdown, std::atomic<bool>& keyframe_requested, const ViewerState& viewer,
                    FrameBell* bell = nullptr);

// What an engine runs on. The Linux set is the default; tests put in their own.
struct EngineBackends {
  quillmere_capture::pipeline::PipelineBackends pipeline;
  // The main display's size in pixels; none or a zero side means 1920 × 1080.
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()> main_display_size;
  FitBackends fit;  // capture_system_audio is the pipeline's own
  std::shared_ptr<ViewerState> viewer;
  // Runs work that may block for seconds (stream-fit resets, the last release
  // of an engine); none: on threads of the engine's own.
  std::function<void(std::function<void()>)> run_blocking;
};
EngineBackends linux_engine_backends();

class HostVideoEngine : public std::enable_shared_from_this<HostVideoEngine> {
 public:
  // Starts the pipeline for the preset at the main display's size, the
  // forwarder and the stream fit. The error text is "capture/encode pipeline: {}".
  static quillmere_base::Result<std::shared_ptr<HostVideoEngine>, std::string> start(NetworkProfile profile);
  static quillmere_base::Result<std::shared_ptr<HostVideoEngine>, std::string> start(NetworkProfile profile,
                                                                                     EngineBackends backends);
  ~HostVideoEngine();
  HostVideoEngine(const HostVideoEngine&) = delete;
  HostVideoEngine& operator=(const HostVideoEngine&) = delete;

  // Stops the running session without waiting for it (its stop flag, its
  // watcher aborted), then resets the stream fit on the blocking executor,
  // also when no session ran. A newer run begun meanwhile skips that reset.
  void stop_media();

  // Keeps the input pipeline's configuration for every later media session.
  void enable_control_channel(host::ControlHostConfig config);

  // For a spawn: stops the running session, then gives the new session its
  // hooks (a new stop flag, rate hooks unless adaptive bitrate is off, the
  // control channel's configuration completed with viewport and
  // stream-preferences handlers that fit the stream until that flag is set)
  // and records it in the media-task slot with `abort_watcher`, which
  // stop_media calls to abort the session's watcher task.
  MediaHostHooks begin_media(std::function<void()> abort_watcher);

  // The session's frame source (the channel is safe to read from any thread).
  std::shared_ptr<FrameReceiver> frames() const { return frames_; }
  const StreamFit& fit() const { return fit_; }
  double fps() const { return fps_; }
  // Starts `body` on a thread of the engine's own: its destruction stops
  // the session and waits for every such thread (the one that releases it
  // last ends right after).
  void spawn_thread(std::function<void()> body);
  std::shared_ptr<std::atomic<bool>> keyframe_requested() const { return keyframe_requested_; }
  // Runs `gone` once the engine is destroyed and every thread of it has
  // ended (the one that releases it last aside), on that releasing thread.
  void when_gone(std::function<void()> gone);

 private:
  friend class EngineSlot;
  HostVideoEngine(EngineBackends backends, StreamFit fit);
  // The engine's deleter: destroys it, then runs the `when_gone` callbacks.
  static void destroy(HostVideoEngine* engine);
  RateHooks rate_hooks() const;
  // Puts into a session's copy of the control configuration the handlers by
  // which its viewport messages fit the stream and its preferences messages
  // set the caps, until its stop flag is set.
  void bind_fit_handlers(host::ControlHostConfig& control, const std::shared_ptr<std::atomic<bool>>& stop) const;
  // Sets the running session's stop flag and aborts its watcher.
  void stop_session();

  EngineBackends backends_;
  std::shared_ptr<FrameReceiver> frames_;
  std::shared_ptr<FrameBell> frame_bell_;
  std::shared_ptr<AudioReceiver> audio_;
  std::shared_ptr<std::atomic<bool>> keyframe_requested_;
  StreamFit fit_;
  std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
  struct MediaTask {
    std::function<void()> abort_watcher;
    std::shared_ptr<std::atomic<bool>> stop;
  };
  std::mutex media_mutex_;
  std::optional<MediaTask> media_task_;
  std::mutex control_mutex_;  // taken after media_mutex_ where both are held
  std::optional<host::ControlHostConfig> control_;
  double fps_ = 0;
  std::shared_ptr<ThreadGroup> threads_ = std::make_shared<ThreadGroup>();
  std::mutex gone_mutex_;
  std::vector<std::function<void()>> on_gone_;
};

// The process-wide engine slot (ENGINE). The host engine owns one; tests make their own.
class EngineSlot {
 public:
  // Replaces the installed engine; the previous reference is released.
  void install_engine(std::shared_ptr<HostVideoEngine> engine);
  // Takes the engine out; if there was one, sets its session's stop flag at
  // once, then resets its fit on its blocking executor, where the reference
  // is released last. `gone` runs once the engine is destroyed (see
  // `when_gone`), at once when none was installed.
  void uninstall_engine(std::function<void()> gone = {});
  std::shared_ptr<HostVideoEngine> engine() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<HostVideoEngine> engine_;
};

EngineSlot& engine_slot();
void install_engine(std::shared_ptr<HostVideoEngine> engine);
void uninstall_engine(std::function<void()> gone = {});

}  // namespace quillmere_network::host_video
