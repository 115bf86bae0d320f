#include "quillmere_capture/pipeline_audio.hpp"

#include <cstdlib>

#include "quillmere_base/log.hpp"
#include "quillmere_base/thread_name.hpp"

namespace quillmere_capture::pipeline {
namespace {

const quillmere_base::log::Logger log{"quillmere_capture::pipeline"};

std::atomic<std::uint8_t> audio_preference_byte{0};
std::atomic<bool> audio_relayed{false};

// How often the audio thread looks at the running flag while no block arrives.
// The system audio is recorded only while a viewer is connected, so the queue
// is often empty for long: the wait ends at once for a block or a stop, and
// looks at the running flag this often.
constexpr auto kIdleWait = std::chrono::milliseconds(50);

}  // namespace

void set_audio_preference(std::uint8_t preference) { audio_preference_byte.store(preference); }

AudioQualityPreference audio_preference() {
  switch (audio_preference_byte.load()) {
    case 1: return AudioQualityPreference::Lossless;
    case 2: return AudioQualityPreference::DataSaver;
    default: return AudioQualityPreference::Auto;
  }
}

void set_audio_relayed(bool relayed) { audio_relayed.store(relayed); }
bool is_audio_relayed() { return audio_relayed.load(); }

bool should_use_adpcm_audio() {
  switch (audio_preference()) {
    case AudioQualityPreference::Lossless: return false;
    case AudioQualityPreference::DataSaver: return true;
    default: return is_audio_relayed();
  }
}

bool AudioSilenceGate::should_send(std::span<const std::uint8_t> pcm) {
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
    if (std::abs(static_cast<int>(sample)) > 2) {  // |-32768| is above 2 as well
      hangover_ = kHangover;
      return true;
    }
  }
  if (hangover_ == 0) return false;
  --hangover_;
  return true;
}

std::optional<AudioPacket> AudioPacketiser::packetise(const CapturedAudioFrame& block) {
  if (block.data.empty() || !gate_.should_send(block.data)) return std::nullopt;
  const bool adpcm = should_use_adpcm_audio();
  AudioPacket packet;
  packet.seq = seq_++;
  packet.timestamp_us = block.captured_at_us;
  packet.sample_rate = block.sample_rate;
  packet.channels = static_cast<std::uint8_t>(block.channels);
  packet.format = adpcm ? quillmere_protocol::audio::AudioFormat::Adpcm : quillmere_protocol::audio::AudioFormat::Pcm16;
  // From the PCM length, in 32-bit arithmetic as the viewer computes it.
  const auto frames = static_cast<std::uint32_t>(block.data.size() / 4);
  packet.duration_ms =
      static_cast<std::uint16_t>(block.sample_rate == 0 ? 10u : frames * 1000u / block.sample_rate);
  packet.data = adpcm ? quillmere_protocol::audio::adpcm_encode_stereo(block.data) : block.data;
  return packet;
}

void run_audio_thread(AudioQueue& queue, quillmere_base::Sender<AudioPacket> packets, const std::atomic<bool>& running,
                      std::stop_token stop) {
  quillmere_base::set_thread_name("quillmere-audio");
  AudioPacketiser packetiser;
  while (running.load() && !stop.stop_requested()) {
    auto block = queue.pop_for(kIdleWait, stop);
    if (!block) continue;
    auto packet = packetiser.packetise(*block);
    if (!packet) continue;
    if (packet->seq % 100 == 0) {
      log.info("[Pipeline Audio] Enqueued SCK packet seq={}, fmt={}, bytes={}", packet->seq,
               quillmere_protocol::audio::to_string(packet->format), packet->data.size());
    }
    (void)packets.try_send(std::move(*packet));  // full or closed: dropped, its number stays used
  }
}

}  // namespace quillmere_capture::pipeline
