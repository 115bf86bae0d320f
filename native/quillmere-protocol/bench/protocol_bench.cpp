// Encode/decode throughput of audio packets and ADPCM (framing: the network module's wire bench).
#include <benchmark/benchmark.h>

#include <cmath>

#include "quillmere_protocol/audio.hpp"

using namespace quillmere_protocol;

namespace {

// Builds interleaved s16le stereo PCM of a 440 Hz sine at a 48 kHz rate with peak 12000, writing
// the same sample to both channels. `frames` counts stereo frames of 4 bytes each.
Bytes tone_pcm(std::size_t frames) {
  Bytes pcm;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(12000 * std::sin(i * 2 * M_PI * 440 / 48000));
    for (int c = 0; c < 2; ++c) {
      pcm.push_back(static_cast<std::uint8_t>(s & 0xFF));
      pcm.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xFF));
    }
  }
  return pcm;
}

void BM_AdpcmEncode20ms(benchmark::State& state) {
  const Bytes pcm = tone_pcm(960);  // 20 ms, 3,840 bytes
  for (auto _ : state) benchmark::DoNotOptimize(audio::adpcm_encode_stereo(pcm));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_AdpcmEncode20ms);

void BM_AdpcmDecode20ms(benchmark::State& state) {
  const Bytes block = audio::adpcm_encode_stereo(tone_pcm(960));
  for (auto _ : state) benchmark::DoNotOptimize(audio::adpcm_decode_stereo(block));
  // Counts decoded PCM bytes: 960 frames times 4 bytes is 3,840, the size the block decodes back
  // to.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3840));
}
BENCHMARK(BM_AdpcmDecode20ms);

void BM_AudioPacketRoundTrip(benchmark::State& state) {
  // Fields in declaration order: seq 7, timestamp 123456 µs, 48 kHz, 2 channels, Pcm16, 20 ms,
  // then the 3,840-byte tone as data.
  const audio::AudioPacket packet{7, 123456, 48000, 2, audio::AudioFormat::Pcm16, 20, tone_pcm(960)};
  for (auto _ : state) benchmark::DoNotOptimize(audio::decode_audio_packet(audio::encode(packet)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.data.size()));
}
BENCHMARK(BM_AudioPacketRoundTrip);

}  // namespace
