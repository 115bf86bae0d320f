#include <fmt/format.h>

#include "quillmere_base/env.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_capture/display_power.hpp"
#include "quillmere_capture/pipeline_audio.hpp"
#include "quillmere_capture/screen.hpp"
#include "quillmere_capture/window_fit.hpp"
#include "quillmere_input/injector.hpp"
#include "quillmere_network/frame_bell.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_network/rtc_config.hpp"

namespace quillmere_network::host_video {
namespace {

using quillmere_capture::pipeline::CaptureEncodePipeline;
using quillmere_capture::pipeline::PipelineConfig;

const quillmere_base::log::Logger log{"quillmere_network::host_video"};

constexpr std::uint32_t kFallbackWidth = 1920;
constexpr std::uint32_t kFallbackHeight = 1080;

class PipelineFrames final : public EncodedFrameSource {
 public:
  explicit PipelineFrames(std::unique_ptr<CaptureEncodePipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  bool is_running() const override { return pipeline_->is_running(); }
  quillmere_base::Result<EncodedFrame, quillmere_base::RecvError> recv_timeout(
      std::chrono::nanoseconds timeout) override {
    return pipeline_->recv_timeout(timeout);
  }
  void stop() override { pipeline_->stop(); }
  void set_watched(bool watched) { pipeline_->set_watched(watched); }

 private:
  std::unique_ptr<CaptureEncodePipeline> pipeline_;
};

}  // namespace

bool virtual_display_enabled() { return quillmere_base::env::switch_on("QUILLMERE_VIRTUAL_DISPLAY"); }
bool adaptive_bitrate_enabled() { return quillmere_base::env::switch_on("QUILLMERE_ADAPTIVE_BITRATE"); }
bool pacing_enabled() { return quillmere_base::env::switch_on("QUILLMERE_PACING"); }
bool port_mapping_enabled() { return quillmere_base::env::switch_on("QUILLMERE_PORT_MAPPING"); }

void forward_frames(EncodedFrameSource& source, quillmere_base::Sender<EncodedFrame> frames,
                    const std::atomic<bool>& shutdown, std::atomic<bool>& keyframe_requested, const ViewerState& viewer,
                    FrameBell* bell) {
  {
    auto sender = std::move(frames);
    while (source.is_running() && !shutdown.load()) {
      auto frame = source.recv_timeout(kForwarderPoll);
      if (!frame) {
        if (frame.error() == quillmere_base::RecvError::Closed) break;
        continue;
      }
      const bool connected = viewer.is_viewer_connected();
      if (sender.try_send(std::move(*frame))) {
        if (bell) bell->ring();
      } else if (connected) {
        keyframe_requested.store(true);
        log.debug("media forwarder: channel full or closed — requesting keyframe");
      }
    }
  }  // the sending side goes first, so that a running session sees its source close
  source.stop();
}

FitBackends linux_fit_backends() {
  namespace power = quillmere_capture::display_power;
  namespace vd = quillmere_capture::virtual_display;
  FitBackends b;
  b.displays = vd::make_randr_backend();
  b.screen_locked = [] { return power::screen_locked(); };
  b.session_started = [] { power::session_started(); };
  b.session_ended = [] { power::session_ended(); };
  b.save_window_frames = [] { return vd::save_window_frames(); };
  b.fit_windows_to_display = [](std::uint32_t display) { return vd::fit_windows_to_display(display); };
  b.restore_windows = [] { return vd::restore_windows(); };
  b.set_pointer_display = [](std::optional<std::uint32_t> display) {
    quillmere_input::host_injector().set_pointer_display(display);
  };
  b.relay_bitrate_cap = [] { return rtc_config::relay_bitrate_cap().value_or(0); };
  b.set_audio_preference = [](std::uint8_t preference) { quillmere_capture::pipeline::set_audio_preference(preference); };
  b.set_audio_relayed = [](bool relayed) { quillmere_capture::pipeline::set_audio_relayed(relayed); };
  b.clock = quillmere_base::Clock::system();
  return b;
}

EngineBackends linux_engine_backends() {
  EngineBackends b;
  b.pipeline = quillmere_capture::pipeline::linux_backends();
  b.main_display_size = [] { return quillmere_capture::screen::main_display_size(); };
  b.fit = linux_fit_backends();
  b.viewer = std::shared_ptr<ViewerState>(&viewer_state(), [](ViewerState*) {});  // process-wide, never freed
  return b;
}

quillmere_base::Result<std::shared_ptr<HostVideoEngine>, std::string> HostVideoEngine::start(NetworkProfile profile) {
  return start(profile, linux_engine_backends());
}

quillmere_base::Result<std::shared_ptr<HostVideoEngine>, std::string> HostVideoEngine::start(NetworkProfile profile,
                                                                                           EngineBackends backends) {
  auto size = backends.main_display_size();
  if (!size || size->first == 0 || size->second == 0) size = std::pair(kFallbackWidth, kFallbackHeight);
  const auto [width, height] = *size;

  auto config = PipelineConfig::from_profile(profile, width, height);
  config.watched = false;  // hosting starts with nobody watching
  auto pipeline = CaptureEncodePipeline::start(config, backends.pipeline);
  if (!pipeline) return quillmere_base::fail(fmt::format("capture/encode pipeline: {}", pipeline.error().to_string()));

  auto keyframe = (*pipeline)->keyframe_request();
  auto resizer = (*pipeline)->resizer();
  auto audio_rx = (*pipeline)->audio_rx();
  FitBackends fit_backends = backends.fit;
  fit_backends.capture_system_audio = [audio = (*pipeline)->system_audio()](bool on) {
    if (audio) audio->set_capturing(on);
  };
  auto source = std::make_shared<PipelineFrames>(std::move(*pipeline));
  fit_backends.capture_screen = [source](bool on) { source->set_watched(on); };
  StreamFit fit(std::move(resizer), virtual_display_enabled(), width, height, profile, std::move(fit_backends),
                backends.viewer);

  std::shared_ptr<HostVideoEngine> engine(new HostVideoEngine(std::move(backends), std::move(fit)),
                                          &HostVideoEngine::destroy);
  engine->keyframe_requested_ = keyframe;
  engine->audio_ = std::move(audio_rx);
  engine->fps_ = config.encoder.fps;
  auto [sender, receiver] = quillmere_base::bounded_channel<EncodedFrame>(kFrameChannelDepth);
  engine->frames_ = std::make_shared<FrameReceiver>(std::move(receiver));
  engine->frame_bell_ = std::make_shared<FrameBell>();

  engine->spawn_thread([source, sender = std::move(sender), shutdown = engine->shutdown_, keyframe,
                        viewer = engine->backends_.viewer, bell = engine->frame_bell_]() mutable {
    forward_frames(*source, std::move(sender), *shutdown, *keyframe, *viewer, bell.get());
  });
  return engine;
}

HostVideoEngine::HostVideoEngine(EngineBackends backends, StreamFit fit)
    : backends_(std::move(backends)), fit_(std::move(fit)) {
  if (!backends_.run_blocking) {
    backends_.run_blocking = [threads = threads_](std::function<void()> work) { threads->spawn(std::move(work)); };
  }
}

HostVideoEngine::~HostVideoEngine() {
  stop_media();
  shutdown_->store(true);
  fit_.shutdown();
  threads_->join();
}

void HostVideoEngine::destroy(HostVideoEngine* engine) {
  std::vector<std::function<void()>> gone;
  {
    std::lock_guard lock(engine->gone_mutex_);
    gone.swap(engine->on_gone_);
  }
  delete engine;
  for (auto& callback : gone) callback();
}

void HostVideoEngine::when_gone(std::function<void()> gone) {
  std::lock_guard lock(gone_mutex_);
  on_gone_.push_back(std::move(gone));
}

void HostVideoEngine::spawn_thread(std::function<void()> body) { threads_->spawn(std::move(body)); }

void HostVideoEngine::stop_session() {
  std::optional<MediaTask> task;
  {
    std::lock_guard lock(media_mutex_);
    task.swap(media_task_);
  }
  if (!task) return;
  task->stop->store(true);
  // The session's streaming loop sleeps on the bell while the screen is still.
  frame_bell_->ring();
  if (task->abort_watcher) task->abort_watcher();
}

void HostVideoEngine::stop_media() {
  stop_session();
  backends_.run_blocking([fit = fit_, generation = fit_.generation()]() mutable { fit.end_run(generation); });
}

MediaHostHooks HostVideoEngine::begin_media(std::function<void()> abort_watcher) {
  stop_media();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(media_mutex_);
    media_task_ = MediaTask{std::move(abort_watcher), stop};
  }
  MediaHostHooks hooks;
  {
    std::lock_guard lock(control_mutex_);
    hooks.control = control_;
  }
  if (hooks.control) bind_fit_handlers(*hooks.control, stop);
  hooks.keyframe_requested = keyframe_requested_;
  hooks.stop = stop;
  if (adaptive_bitrate_enabled()) hooks.rate = rate_hooks();
  // A stopped session's late report changes nothing (see StreamFit::route).
  hooks.on_viewer_arriving = [fit = fit_, stop]() mutable { fit.viewer_arriving(stop.get()); };
  hooks.on_route = [fit = fit_, stop](bool relayed) mutable { fit.route(relayed, stop.get()); };
  hooks.on_viewer_cursor = [resizer = fit_.resizer()]() mutable { resizer.set_hide_cursor(true); };
  hooks.audio = audio_;
  hooks.frame_bell = frame_bell_;
  return hooks;
}

void HostVideoEngine::enable_control_channel(host::ControlHostConfig config) {
  std::lock_guard lock(control_mutex_);
  control_ = std::move(config);
}

void HostVideoEngine::bind_fit_handlers(host::ControlHostConfig& control,
                                        const std::shared_ptr<std::atomic<bool>>& stop) const {
  // The session's input pipeline may still drain after its stop (see StreamFit::fit).
  control.viewport_handler = std::make_shared<const host::ViewportHandler>(
      [fit = fit_, stop](std::uint32_t width, std::uint32_t height, std::uint16_t scale_percent) mutable {
        fit.fit(width, height, scale_percent, stop.get());
      });
  control.stream_preferences_handler = std::make_shared<const host::StreamPreferencesHandler>(
      [fit = fit_, stop](const quillmere_protocol::stream::StreamPreferences& preferences) mutable {
        fit.preferences(preferences.video_mode, preferences.audio_preference, stop.get());
      });
}

RateHooks HostVideoEngine::rate_hooks() const {
  RateHooks hooks;
  hooks.bitrate_ceiling = [resizer = fit_.resizer()] { return resizer.bitrate_ceiling(); };
  hooks.set_rate = [resizer = fit_.resizer()](std::optional<std::uint32_t> bps) mutable { resizer.set_rate(bps); };
  hooks.reduce = [fit = fit_](bool on) mutable { fit.reduce(on); };
  hooks.profile = [fit = fit_] { return fit.quality(); };
  hooks.pacing = pacing_enabled();
  return hooks;
}

// ---- The engine slot ----

void EngineSlot::install_engine(std::shared_ptr<HostVideoEngine> engine) {
  std::shared_ptr<HostVideoEngine> previous;
  {
    std::lock_guard lock(mutex_);
    previous.swap(engine_);
    engine_ = std::move(engine);
  }
  if (previous) {
    auto run_blocking = previous->backends_.run_blocking;
    run_blocking([previous = std::move(previous)]() mutable { previous.reset(); });
  }
}

void EngineSlot::uninstall_engine(std::function<void()> gone) {
  std::shared_ptr<HostVideoEngine> engine;
  {
    std::lock_guard lock(mutex_);
    engine.swap(engine_);
  }
  if (!engine) {
    if (gone) gone();
    return;
  }
  if (gone) engine->when_gone(std::move(gone));
  engine->stop_session();
  auto run_blocking = engine->backends_.run_blocking;
  run_blocking([engine = std::move(engine)]() mutable {
    {  // the fit's copy goes first: nothing of the engine outlives its `gone` callbacks
      auto fit = engine->fit_;
      fit.end_run(fit.generation());
    }
    engine.reset();  // the last release, if no one else holds the engine
  });
}

std::shared_ptr<HostVideoEngine> EngineSlot::engine() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

EngineSlot& engine_slot() {
  static EngineSlot slot;
  return slot;
}
void install_engine(std::shared_ptr<HostVideoEngine> engine) { engine_slot().install_engine(std::move(engine)); }
void uninstall_engine(std::function<void()> gone) { engine_slot().uninstall_engine(std::move(gone)); }

}  // namespace quillmere_network::host_video
