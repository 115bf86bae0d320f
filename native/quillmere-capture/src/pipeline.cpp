/*
 * The capture/encode pipeline: start checks permission, builds the frame queue, the encoded-frame
 * channel and the shared atomic flags, then spawns an encode thread, an optional audio thread and
 * a capture thread that share the running flag, the stop source, the keyframe request and the
 * StreamResizer. StreamResizer keeps its state in one shared Cells block, so every copy handed to
 * the threads sees the same target, caps and counters. Changes the capture side must act on bump
 * the requested counter, acknowledge records how far they were applied, and wait_applied polls for
 * that. stop clears the running flag, requests a stop, joins the threads and then stops system
 * audio.
 */
#include "quillmere_capture/pipeline.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "encode_loop.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_base/thread_name.hpp"
#include "quillmere_capture/display_power.hpp"
#include "quillmere_protocol/latency.hpp"
#include "supervision.hpp"
#include "wakeup.hpp"

namespace quillmere_capture::pipeline {
namespace {

using quillmere_base::fail;

const quillmere_base::log::Logger log{"quillmere_capture::pipeline"};

// Capacity of the channel from the encode thread to recv_timeout; when it is full the encode loop
// drops the frame and requests a keyframe.
constexpr std::size_t kEncodedFrameSlots = 16;
// wait_applied re-reads the counters at this step, so it may return up to this long after the
// change lands.
constexpr auto kAppliedPoll = std::chrono::milliseconds(10);
// How long the capture holds a due frame for an input being applied: an
// injection normally takes well under a millisecond.
constexpr std::uint64_t kInputApplyingMaxUs = 10'000;

// Caps and the rate are plain atomics where 0 means unset, so a cap of 0 reads back as none:
// set_rate(std::nullopt) stores 0 and rate() then returns std::nullopt.
std::optional<std::uint32_t> unless_zero(std::uint32_t v) { return v ? std::optional(v) : std::nullopt; }

}  // namespace

std::string PipelineError::to_string() const {
  struct Visit {
    std::string operator()(const CaptureError& e) const { return e.to_string(); }
    std::string operator()(const Codec& e) const { return fmt::format("codec error: {}", e.text); }
    std::string operator()(const AlreadyRunning&) const { return "capture/encode pipeline already running"; }
  };
  return std::visit(Visit{}, error);
}

// The encoder config comes from to_encoder_config, while the capture takes the profile's resolved
// size and frame rate; the cursor and audio are both turned on.
PipelineConfig PipelineConfig::from_profile(NetworkProfile profile, std::uint32_t source_width,
                                            std::uint32_t source_height) {
  PipelineConfig config;
  config.encoder = profile.to_encoder_config(source_width, source_height);
  const auto resolved = profile.resolve_config(source_width, source_height);
  config.capture.fps = resolved.fps;
  config.capture.width = resolved.width;
  config.capture.height = resolved.height;
  config.capture.shows_cursor = true;
  config.capture.captures_audio = true;
  return config;
}

// ---- StreamResizer ----

struct StreamResizer::Cells {
  // Guards only target; the counters and caps are atomics read and written without it.
  mutable std::mutex mutex;
  StreamTarget target;
  // Bumped for each change the capture side must act on: a new size or display, or a changed fps
  // cap, pixel cap or cursor setting. Rate and bitrate cap changes do not bump it, since the
  // encode loop reads them on every frame.
  std::atomic<std::uint64_t> requested{0};
  // The requested value the capture side last reported through acknowledge.
  std::atomic<std::uint64_t> applied{0};
  // The last acknowledged request whose change did not take effect (0: none).
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint32_t> bitrate_cap{0};
  std::atomic<std::uint32_t> rate{0};
  std::atomic<std::uint32_t> pixel_cap{0};
  std::atomic<std::uint32_t> fps_cap{0};
  std::atomic<bool> hide_cursor{false};
};

// Cells is held by shared_ptr, so the copies of this resizer passed to the encode and capture
// contexts all share one state.
StreamResizer::StreamResizer(StreamTarget initial) : cells_(std::make_shared<Cells>()) {
  cells_->target = std::move(initial);
}

StreamTarget StreamResizer::snapshot() const {
  std::lock_guard lock(cells_->mutex);
  return cells_->target;
}

bool StreamResizer::retarget(std::optional<DisplayId> display, const EncoderConfig& config) {
  std::lock_guard lock(cells_->mutex);
  StreamTarget& t = cells_->target;
  // Only width, height and display count as a change; a config that differs only in bitrate, fps
  // or keyframe interval is not stored and returns false.
  if (t.config.width == config.width && t.config.height == config.height && t.display == display) return false;
  t.display = display;
  t.config = config;
  cells_->requested.fetch_add(1);
  return true;
}

// Keeps the current display and changes only the size.
bool StreamResizer::resize(const EncoderConfig& config) { return retarget(display(), config); }

bool StreamResizer::wait_applied(std::chrono::nanoseconds timeout) const {
  // requested is read once on entry, so requests made while waiting are not waited for.
  const std::uint64_t wanted = cells_->requested.load();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::uint64_t applied = cells_->applied.load();
    // Succeeds once applied catches up and that value was not marked failed. Example: requested 3
    // and acknowledge(3, false) leave failed == applied == 3, so this returns false; with nothing
    // ever requested, applied and failed are both 0 and the second test returns true.
    if (applied >= wanted) return cells_->failed.load() != applied || applied == 0;
    // A timeout returns false just like a failed change.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kAppliedPoll);
  }
}

void StreamResizer::set_rate(std::optional<std::uint32_t> bps) { cells_->rate.store(bps.value_or(0)); }
std::optional<std::uint32_t> StreamResizer::rate() const { return unless_zero(cells_->rate.load()); }
void StreamResizer::set_bitrate_cap(std::optional<std::uint32_t> bps) { cells_->bitrate_cap.store(bps.value_or(0)); }
std::optional<std::uint32_t> StreamResizer::bitrate_cap() const { return unless_zero(cells_->bitrate_cap.load()); }

void StreamResizer::set_fps_cap(std::optional<std::uint32_t> fps) {
  // exchange returns the old value, so only a real change bumps requested; setting the same cap
  // twice requests nothing.
  if (cells_->fps_cap.exchange(fps.value_or(0)) != fps.value_or(0)) cells_->requested.fetch_add(1);
}
std::optional<std::uint32_t> StreamResizer::fps_cap() const { return unless_zero(cells_->fps_cap.load()); }

void StreamResizer::set_pixel_cap(std::optional<std::uint32_t> pixels) {
  if (cells_->pixel_cap.exchange(pixels.value_or(0)) != pixels.value_or(0)) cells_->requested.fetch_add(1);
}
std::optional<std::uint32_t> StreamResizer::pixel_cap() const { return unless_zero(cells_->pixel_cap.load()); }

void StreamResizer::set_hide_cursor(bool hide) {
  if (cells_->hide_cursor.exchange(hide) != hide) cells_->requested.fetch_add(1);
}
bool StreamResizer::hide_cursor() const { return cells_->hide_cursor.load(); }

// The target bitrate lowered to the bitrate cap, paired with the fps cap as is. Example: target
// 8,000,000 and cap 3,000,000 give 3,000,000; no cap keeps 8,000,000.
std::pair<std::uint32_t, std::optional<std::uint32_t>> StreamResizer::bitrate_ceiling() const {
  std::uint32_t bitrate = target().bitrate;
  if (auto cap = bitrate_cap(); cap && *cap < bitrate) bitrate = *cap;
  return {bitrate, fps_cap()};
}

// Example: fps 60 with a cap of 30 gives 30; with no cap (stored 0) it stays 60.
double StreamResizer::effective_fps(double fps) const {
  if (auto cap = fps_cap(); cap && static_cast<double>(*cap) < fps) return *cap;
  return fps;
}

std::uint64_t StreamResizer::requested() const { return cells_->requested.load(); }
std::uint64_t StreamResizer::applied() const { return cells_->applied.load(); }

void StreamResizer::acknowledge(std::uint64_t value, bool ok) {
  // failed is stored before applied, so a waiter that sees the new applied value also sees its
  // failure mark.
  if (!ok) cells_->failed.store(value);
  cells_->applied.store(value);
}

void StreamResizer::clear_failure() { cells_->failed.store(0); }

// ---- SystemAudioCapture ----

void SystemAudioCapture::set_capturing(bool on) {
  // The mutex keeps start, stop and capturing() from interleaving on the source.
  std::lock_guard lock(mutex_);
  if (!on) {
    source_->stop();  // also puts back what a source whose stream ended had changed
    return;
  }
  // An already running source is not started twice.
  if (source_->is_running()) return;
  // Without system audio the video still streams.
  if (auto started = source_->start(queue_); !started) {
    log.warn("system audio capture failed: {}", started.error().to_string());
  }
}

bool SystemAudioCapture::capturing() const {
  std::lock_guard lock(mutex_);
  return source_->is_running();
}

// ---- CaptureEncodePipeline ----

PipelineBackends linux_backends(std::optional<std::string> x_display) {
  // The capture factory holds the display name and the shared clock; it is run on the capture
  // thread itself.
  PipelineBackends backends;
  auto clock = quillmere_base::Clock::system();
  backends.clock = clock;
  backends.make_capture = [x_display, clock] { return screen::make_x11_backend(x_display, clock); };
  backends.make_encoder = quillmere_codec::h264::x264_factory();
  backends.check_permission = [x_display] { return screen::check_screen_recording_permission(x_display); };
  backends.make_audio_source = [] { return system_audio::make_pulse_audio_source(); };
  backends.wake_displays = [] { display_power::wake_for_session(); };
  return backends;
}

Result<std::unique_ptr<CaptureEncodePipeline>, PipelineError> CaptureEncodePipeline::start(PipelineConfig config) {
  return start(std::move(config), linux_backends());
}

Result<std::unique_ptr<CaptureEncodePipeline>, PipelineError> CaptureEncodePipeline::start(PipelineConfig config,
                                                                                           PipelineBackends backends) {
  // Permission is checked before anything is created, so a refusal starts no thread.
  if (auto permitted = backends.check_permission(); !permitted) return fail(PipelineError{permitted.error()});

  std::unique_ptr<CaptureEncodePipeline> p(new CaptureEncodePipeline());
  // The same frame queue is handed to the encode context and the capture supervisor.
  auto frame_queue = std::make_shared<FrameQueue>(config.frame_queue_depth);
  auto [sender, receiver] = quillmere_base::bounded_channel<EncodedFrame>(kEncodedFrameSlots);
  p->frames_.emplace(std::move(receiver));
  p->running_ = std::make_shared<std::atomic<bool>>(true);
  p->keyframe_request_ = std::make_shared<std::atomic<bool>>(false);
  p->watched_ = std::make_shared<std::atomic<bool>>(config.watched);
  p->wakeup_ = std::make_shared<Wakeup>();
  p->resizer_ = StreamResizer(StreamTarget{std::nullopt, config.encoder});

  // The encode context gets a copy of resizer_, which shares its Cells with the pipeline.
  EncodeContext encode{frame_queue,       std::move(sender), config.encoder,         p->running_,
                       p->keyframe_request_, p->resizer_,    backends.make_encoder, backends.clock};
  try {
    p->encode_thread_ = std::thread([ctx = std::move(encode), stop = p->stop_.get_token()]() mutable {
      quillmere_base::set_thread_name("quillmere-encode");
      EncodeLoop(std::move(ctx)).run(stop);
    });
  } catch (const std::system_error& e) {
    // No thread runs yet, so clearing the flag suffices; destroying p on return runs stop through
    // the destructor.
    p->running_->store(false);
    return fail(PipelineError{PipelineError::Codec{fmt::format("spawn encode thread: {}", e.what())}});
  }

  // Audio blocks go from audio_queue through the audio thread into audio_packets_.
  if (config.capture.captures_audio) {
    auto audio_queue = std::make_shared<system_audio::AudioQueue>(system_audio::kAudioQueueDepth);
    auto [packet_tx, packet_rx] = quillmere_base::bounded_channel<AudioPacket>(kAudioPacketChannelDepth);
    p->audio_packets_ = std::make_shared<quillmere_base::Receiver<AudioPacket>>(std::move(packet_rx));
    try {
      p->audio_thread_ = std::thread(
          [audio_queue, tx = std::move(packet_tx), running = p->running_, stop = p->stop_.get_token()]() mutable {
            run_audio_thread(*audio_queue, std::move(tx), *running, stop);
          });
    } catch (const std::system_error& e) {
      // Joins the encode thread already started; stop may run again from the destructor, because
      // joined threads are no longer joinable.
      p->stop();
      return fail(PipelineError{PipelineError::Codec{fmt::format("spawn audio thread: {}", e.what())}});
    }
    // Without a source factory the audio thread still runs, but nothing here feeds its queue.
    if (backends.make_audio_source) {
      p->system_audio_ = std::make_shared<SystemAudioCapture>(backends.make_audio_source(), audio_queue);
    }
  }

  SupervisorContext capture{
      config.capture, frame_queue,
      p->resizer_,    p->keyframe_request_,
      backends.clock, backends.wake_displays,
      p->watched_,    [] { return quillmere_protocol::latency::recent_input_mark(kInputMarkMaxAgeUs); },
      p->wakeup_,     [] { return quillmere_protocol::latency::input_being_applied(kInputApplyingMaxUs); }};
  // The frame that shows an input is grabbed as soon as the input is applied.
  p->input_listener_ = quillmere_protocol::latency::on_input_noted([wakeup = p->wakeup_] { wakeup->notify(); });
  try {
    p->capture_thread_ = std::thread([ctx = std::move(capture), make = backends.make_capture, running = p->running_,
                                      stop = p->stop_.get_token()]() mutable {
      quillmere_base::set_thread_name("quillmere-capture");
      // The capture backend is created on the capture thread, not in start.
      CaptureSupervisor(make(), std::move(ctx)).run(*running, stop);
    });
  } catch (const std::system_error& e) {
    // Joins the encode and audio threads already running.
    p->stop();
    return fail(PipelineError{CaptureError::start(fmt::format("spawn capture thread: {}", e.what()))});
  }
  return p;
}

CaptureEncodePipeline::~CaptureEncodePipeline() { stop(); }

// Each join is guarded, so an explicit stop followed by the destructor's stop does no double join.
void CaptureEncodePipeline::stop() {
  // running_ is checked because a pipeline may be destroyed before start set it.
  if (running_) running_->store(false);
  stop_.request_stop();  // also wakes the capture thread's wait
  if (capture_thread_.joinable()) capture_thread_.join();
  if (encode_thread_.joinable()) encode_thread_.join();
  if (audio_thread_.joinable()) audio_thread_.join();
  if (system_audio_) system_audio_->set_capturing(false);
}

bool CaptureEncodePipeline::is_running() const { return running_->load(); }

void CaptureEncodePipeline::set_watched(bool watched) {
  // Only a real change wakes the capture thread.
  if (watched_->exchange(watched) != watched) wakeup_->notify();
}

bool CaptureEncodePipeline::watched() const { return watched_->load(); }

Result<EncodedFrame, quillmere_base::RecvError> CaptureEncodePipeline::recv_timeout(std::chrono::nanoseconds timeout) {
  // Errors from recv_for, such as a timeout, are returned unchanged.
  return frames_->recv_for(timeout);
}

}  // namespace quillmere_capture::pipeline
