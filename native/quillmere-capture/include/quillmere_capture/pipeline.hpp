#pragma once
// The capture-encode pipeline: the screen becomes a stream of encoded H.264
// access units on dedicated threads. "quillmere-capture" owns the capture
// backend and keeps it alive (restarts, display and size changes), the capture
// side drops frames into a small queue, and "quillmere-encode" always encodes
// the newest one and offers it to a bounded channel. StreamResizer steers the
// running pipeline from other threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "quillmere_base/channel.hpp"
#include "quillmere_base/clock.hpp"
#include "quillmere_base/result.hpp"
#include "quillmere_capture/error.hpp"
#include "quillmere_capture/frame.hpp"
#include "quillmere_capture/pipeline_audio.hpp"
#include "quillmere_capture/screen.hpp"
#include "quillmere_capture/system_audio.hpp"
#include "quillmere_codec/h264.hpp"
#include "quillmere_codec/profile.hpp"

namespace quillmere_capture::pipeline {

class Wakeup;
using quillmere_base::Result;
using quillmere_codec::h264::EncodedFrame;
using quillmere_codec::profile::EncoderConfig;
using quillmere_codec::profile::NetworkProfile;
using screen::DisplayId;

struct PipelineError {
  struct Codec {
    std::string text;
    bool operator==(const Codec&) const = default;
  };
  struct AlreadyRunning {
    bool operator==(const AlreadyRunning&) const = default;
  };
  std::variant<CaptureError, Codec, AlreadyRunning> error;

  std::string to_string() const;
  bool operator==(const PipelineError&) const = default;
};

struct PipelineConfig {
  EncoderConfig encoder;
  std::size_t frame_queue_depth = 4;
  CaptureSettings capture;
  // Whether a viewer watches from the start (see set_watched).
  bool watched = true;

  // The preset's encoder settings at the source size; the capture at the
  // preset-fitted size, with the pointer and system audio.
  static PipelineConfig from_profile(NetworkProfile profile, std::uint32_t source_width,
                                     std::uint32_t source_height);
};

struct StreamTarget {
  std::optional<DisplayId> display;  // none: the display the capture started on
  EncoderConfig config;
  bool operator==(const StreamTarget&) const = default;
};

// Shared cells that steer a running pipeline; every copy reads and writes the
// same cells. Writers of the target or of a capture-side cap raise `requested`;
// the capture thread acknowledges what it handled in `applied`.
class StreamResizer {
 public:
  explicit StreamResizer(StreamTarget initial = {});

  StreamTarget snapshot() const;
  EncoderConfig target() const { return snapshot().config; }
  std::optional<DisplayId> display() const { return snapshot().display; }

  // Stores the target and raises `requested` when the display or the picture
  // size differs; a change of frame rate, bitrate or keyframe interval alone
  // is not a change. True when stored.
  bool retarget(std::optional<DisplayId> display, const EncoderConfig& config);
  bool resize(const EncoderConfig& config);
  // True once the capture thread has handled every change requested before
  // the call and the last handling succeeded; false after the timeout.
  bool wait_applied(std::chrono::nanoseconds timeout) const;

  void set_rate(std::optional<std::uint32_t> bits_per_second);
  std::optional<std::uint32_t> rate() const;
  void set_bitrate_cap(std::optional<std::uint32_t> bits_per_second);
  std::optional<std::uint32_t> bitrate_cap() const;
  void set_fps_cap(std::optional<std::uint32_t> fps);
  std::optional<std::uint32_t> fps_cap() const;
  void set_pixel_cap(std::optional<std::uint32_t> pixels);
  std::optional<std::uint32_t> pixel_cap() const;
  void set_hide_cursor(bool hide);
  bool hide_cursor() const;

  // (the target bitrate lowered to the bitrate cap, the raw frame-rate cap)
  std::pair<std::uint32_t, std::optional<std::uint32_t>> bitrate_ceiling() const;
  // The frame rate lowered to the frame-rate cap.
  double effective_fps(double fps) const;

  // The capture thread's side of the request-and-acknowledge protocol.
  std::uint64_t requested() const;
  std::uint64_t applied() const;
  // Acknowledges `value`; `ok` false records that the change did not take effect.
  void acknowledge(std::uint64_t value, bool ok);
  // A later restart did bring the requested target into effect.
  void clear_failure();

 private:
  struct Cells;
  std::shared_ptr<Cells> cells_;
};

// What a pipeline runs on: the capture backend, the encoder, the system-audio
// source, the clock and the power hook. The Linux set is the default; tests
// put in simulated ones.
struct PipelineBackends {
  std::function<std::unique_ptr<screen::CaptureBackend>()> make_capture;
  quillmere_codec::h264::EncoderFactory make_encoder;
  // Feeds the audio queue when audio is captured; none leaves the queue silent.
  std::function<std::unique_ptr<system_audio::SystemAudioSource>()> make_audio_source;
  std::function<Result<void, CaptureError>()> check_permission;
  // Wakes the displays when the capture finds none.
  std::function<void()> wake_displays;
  std::shared_ptr<quillmere_base::Clock> clock;
};

// X11 capture of `x_display` (none: $DISPLAY), x264, PulseAudio, logind, the system clock.
PipelineBackends linux_backends(std::optional<std::string> x_display = std::nullopt);

// Records what the machine plays into the pipeline's audio queue, only while
// a viewer is connected: the source redirects the machine's sound to the
// capture, so running it for the whole hosting period would silence the
// local user even with no viewer. Safe to call from any thread; a start or
// stop talks to the sound server and may take a moment.
class SystemAudioCapture {
 public:
  SystemAudioCapture(std::unique_ptr<system_audio::SystemAudioSource> source,
                     std::shared_ptr<system_audio::AudioQueue> queue)
      : source_(std::move(source)), queue_(std::move(queue)) {}
  // Starts (a failure is logged: the video streams without sound) or stops the source.
  void set_capturing(bool on);
  bool capturing() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<system_audio::SystemAudioSource> source_;
  std::shared_ptr<system_audio::AudioQueue> queue_;
};

class CaptureEncodePipeline {
 public:
  static Result<std::unique_ptr<CaptureEncodePipeline>, PipelineError> start(PipelineConfig config);
  static Result<std::unique_ptr<CaptureEncodePipeline>, PipelineError> start(PipelineConfig config,
                                                                             PipelineBackends backends);
  ~CaptureEncodePipeline();
  CaptureEncodePipeline(const CaptureEncodePipeline&) = delete;
  CaptureEncodePipeline& operator=(const CaptureEncodePipeline&) = delete;

  // Clears the running flag and joins the capture and encode threads. Idempotent.
  void stop();
  bool is_running() const;
  // Whether a viewer watches the stream. While none does, nothing is grabbed
  // or encoded (both are software here) and the windows are not redirected
  // for a privacy curtain; the pipeline stays built and follows requested
  // changes. When one watches again, the first frame is a keyframe. Any thread.
  void set_watched(bool watched);
  bool watched() const;
  // The next encoded frame; Timeout, or Closed once the pipeline has ended.
  Result<EncodedFrame, quillmere_base::RecvError> recv_timeout(std::chrono::nanoseconds timeout);
  StreamResizer resizer() const { return resizer_; }
  // Set by the media side to ask for a keyframe; the encode thread takes it.
  std::shared_ptr<std::atomic<bool>> keyframe_request() const { return keyframe_request_; }
  // The audio packets, or none when audio is not captured. Every copy shares
  // one queue: each packet is received once.
  std::shared_ptr<quillmere_base::Receiver<AudioPacket>> audio_rx() const { return audio_packets_; }
  // Switches the system-audio recording on and off with the viewer session;
  // none when audio is not captured or there is no audio source.
  std::shared_ptr<SystemAudioCapture> system_audio() const { return system_audio_; }

 private:
  CaptureEncodePipeline() = default;
  std::optional<quillmere_base::Receiver<EncodedFrame>> frames_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<std::atomic<bool>> keyframe_request_;
  std::shared_ptr<std::atomic<bool>> watched_;
  std::shared_ptr<Wakeup> wakeup_;
  std::shared_ptr<void> input_listener_;  // wakes the capture thread when a viewer's input is applied
  StreamResizer resizer_;
  std::shared_ptr<quillmere_base::Receiver<AudioPacket>> audio_packets_;
  std::shared_ptr<SystemAudioCapture> system_audio_;
  std::stop_source stop_;
  std::thread capture_thread_;
  std::thread encode_thread_;
  std::thread audio_thread_;
};

}  // namespace quillmere_capture::pipeline
