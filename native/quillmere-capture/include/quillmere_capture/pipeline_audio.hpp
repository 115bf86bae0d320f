#pragma once
// The pipeline's audio side: turns each captured block into one AudioPacket,
// leaving out silence after a short hangover and choosing plain 16-bit PCM or
// IMA ADPCM from the viewer's preference and whether the route is relayed.
// The capture-encode pipeline runs run_audio_thread on "quillmere-audio".
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

#include "quillmere_base/channel.hpp"
#include "quillmere_capture/system_audio.hpp"
#include "quillmere_protocol/audio.hpp"
#include "quillmere_protocol/stream.hpp"

namespace quillmere_capture::pipeline {

using quillmere_capture::system_audio::AudioQueue;
using quillmere_capture::system_audio::CapturedAudioFrame;
using quillmere_protocol::audio::AudioPacket;

inline constexpr std::size_t kAudioPacketChannelDepth = 32;

using quillmere_protocol::stream::AudioQualityPreference;

// Process-wide settings; they take effect with the next packet.
// The preference is stored as its wire byte: 0 automatic, 1 lossless, 2 data saver.
void set_audio_preference(std::uint8_t preference);
AudioQualityPreference audio_preference();  // Auto for any unknown byte
void set_audio_relayed(bool relayed);
bool is_audio_relayed();
// Lossless: never; DataSaver: always; Auto: while the route is relayed.
bool should_use_adpcm_audio();

// Lets silence through for a short hangover after the last audible block.
class AudioSilenceGate {
 public:
  static constexpr std::uint8_t kHangover = 10;
  // Reads 16-bit little-endian samples (an odd last byte is ignored).
  bool should_send(std::span<const std::uint8_t> pcm);
  std::uint8_t hangover() const { return hangover_; }

 private:
  std::uint8_t hangover_ = 0;
};

// The per-pipeline state of the audio thread: gate and packet counter.
class AudioPacketiser {
 public:
  // The packet for this block, or none when it is empty or gated out (then no
  // sequence number is used).
  std::optional<AudioPacket> packetise(const CapturedAudioFrame& block);
  std::uint32_t next_seq() const { return seq_; }

 private:
  AudioSilenceGate gate_;
  std::uint32_t seq_ = 0;
};

// The audio thread's loop: packetises blocks from `queue` and offers each
// packet to `packets` without blocking (dropped when full or closed) while
// `running` is set and no stop is requested. Names the calling thread
// "quillmere-audio".
void run_audio_thread(AudioQueue& queue, quillmere_base::Sender<AudioPacket> packets, const std::atomic<bool>& running,
                      std::stop_token stop = {});

}  // namespace quillmere_capture::pipeline
