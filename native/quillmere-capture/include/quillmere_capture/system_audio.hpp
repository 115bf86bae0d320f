#pragma once
// System audio: the blocks of 16-bit stereo PCM that the audio capture hands to
// the pipeline's audio thread, the queue between them, and the source that
// records what the machine plays.
//
// On Linux the source is PulseAudio: while it runs, a dedicated null sink is the
// default sink, the streams that played elsewhere are moved onto it, and its
// monitor is recorded as 48 kHz stereo float in 10 ms blocks. What it changed is
// written to a state file before it changes it, put back when it stops, and put
// back at the next start when the process died in between.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "quillmere_base/result.hpp"

namespace quillmere_capture::system_audio {

// One captured block: 16-bit signed little-endian samples, two channels
// interleaved, left first.
struct CapturedAudioFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t captured_at_us = 0;  // latency clock when the block arrived
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
};

inline constexpr std::size_t kAudioQueueDepth = 64;

// The bounded queue between the audio capture and the audio thread. A full
// queue loses its oldest block, so the consumer always finds the newest sound.
class AudioQueue {
 public:
  explicit AudioQueue(std::size_t capacity = kAudioQueueDepth);
  // Returns true when the oldest block had to make room.
  bool push(CapturedAudioFrame frame);
  std::optional<CapturedAudioFrame> try_pop();
  // Waits up to `timeout` for a block, or until `stop` is requested.
  std::optional<CapturedAudioFrame> pop_for(std::chrono::nanoseconds timeout, std::stop_token stop = {});
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any readable_;
  std::deque<CapturedAudioFrame> blocks_;
};

// Float to 16-bit: clamp to -1..1, scale by 32767, truncate toward zero.
std::int16_t float_to_pcm16(float sample);
// Interleaved float samples with `channels` per frame: two channels are
// converted as they are; any other count is taken as mono and written twice.
std::vector<std::uint8_t> interleaved_float_to_pcm16(std::span<const float> samples, unsigned channels);
// Planar float: left and right interleaved, as many frames as the shorter holds.
std::vector<std::uint8_t> planar_float_to_pcm16(std::span<const float> left, std::span<const float> right);

struct AudioError {
  std::string message;
  std::string to_string() const { return message; }
};

// Records what the machine plays into an AudioQueue.
class SystemAudioSource {
 public:
  virtual ~SystemAudioSource() = default;
  // Starts delivering blocks into `queue`. A running source is stopped first.
  virtual quillmere_base::Result<void, AudioError> start(std::shared_ptr<AudioQueue> queue) = 0;
  // Stops delivering and puts back what start changed. Idempotent.
  virtual void stop() = 0;
  virtual bool is_running() const = 0;
};

struct PulseOptions {
  // PulseAudio server ("unix:/path/native"); absent: libpulse's default (PULSE_SERVER, the user's server).
  std::optional<std::string> server;
  // Where changes are recorded for crash recovery; absent: the host's state
  // directory (nothing is recorded when HOME is unset).
  std::optional<std::filesystem::path> state_dir;
  // The latency clock in microseconds, stamped on each block; absent: the protocol's latency clock.
  std::function<std::uint64_t()> now_us;
};

// The PulseAudio source. Creating it restores whatever an earlier run left changed.
std::unique_ptr<SystemAudioSource> make_pulse_audio_source(PulseOptions options = {});

// Puts back what a run that died while capturing or muting left changed on the
// server (default sink, moved streams, our capture sinks, a muted output).
// Returns false when the server cannot be reached.
bool recover_pulse_audio(const PulseOptions& options = {});

// The name of the null sink that is the default sink while hosting.
inline constexpr std::string_view kCaptureSinkName = "quillmere_capture";

}  // namespace quillmere_capture::system_audio
