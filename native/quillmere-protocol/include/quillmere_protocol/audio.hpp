#pragma once
// The audio packet that carries the host's system sound, and the stereo IMA
// ADPCM coder that shrinks 16-bit PCM four to one. Every ADPCM block starts from
// its own header, so each packet decodes alone and a lost one damages nothing after it.
#include <cstdint>
#include <string_view>

#include "quillmere_protocol/codec.hpp"

namespace quillmere_protocol::audio {

enum class AudioFormat : std::uint8_t { Pcm16 = 0, PcmF32 = 1, Opus = 2, Aac = 3, Adpcm = 4 };
std::string_view to_string(AudioFormat format);

struct AudioPacket {
  std::uint32_t seq = 0;
  std::uint64_t timestamp_us = 0;  // latency clock when the block was captured
  std::uint32_t sample_rate = 48'000;
  std::uint8_t channels = 2;
  AudioFormat format = AudioFormat::Pcm16;
  std::uint16_t duration_ms = 0;
  Bytes data;
  bool operator==(const AudioPacket&) const = default;
};

void encode(Writer& out, const AudioPacket& packet);
Bytes encode(const AudioPacket& packet);
Decoded<AudioPacket> decode_audio_packet(ByteView bytes);

// One channel's coder state: predictor (a 16-bit sample) and step index 0..88.
struct AdpcmChannelState {
  std::int32_t predictor = 0;
  std::uint8_t step_index = 0;
  std::uint8_t encode_sample(std::int16_t sample);
  std::int16_t decode_sample(std::uint8_t code);
};

// Interleaved s16le stereo in; empty when shorter than 4 bytes or not whole frames.
Bytes adpcm_encode_stereo(ByteView pcm);
// An ADPCM block in; interleaved s16le stereo out, 4 bytes per code byte.
Bytes adpcm_decode_stereo(ByteView block);

}  // namespace quillmere_protocol::audio
