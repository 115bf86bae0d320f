/*
 * Implements the audio packet's field-by-field encoding and a stereo IMA ADPCM coder. An ADPCM
 * block starts with a 6-byte header holding, per channel, a little-endian start sample and a
 * step-index byte. One byte per stereo frame follows, with the left code in the high nibble and
 * the right code in the low. Encoder and decoder both advance each AdpcmChannelState through
 * apply, so from the same header and codes they reach the same predictors.
 */
#include "quillmere_protocol/audio.hpp"

#include <algorithm>
#include <array>

#include "quillmere_base/try.hpp"

namespace quillmere_protocol::audio {
namespace {

// Indexed by AdpcmChannelState::step_index, which apply keeps within 0..88, matching the table's
// 89 entries.
constexpr std::array<std::int32_t, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr std::array<int, 8> kIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8};

// Applies a code to the state the way both coder and decoder must, so they stay in step.
void apply(AdpcmChannelState& state, std::uint8_t code) {
  const std::int32_t step = kStepTable[state.step_index];
  std::int32_t diff = step / 8;
  if (code & 4) diff += step;
  if (code & 2) diff += step / 2;
  if (code & 1) diff += step / 4;
  // Clamping keeps the predictor a valid 16-bit sample and the index inside kStepTable, even
  // through long runs of large codes.
  state.predictor = std::clamp(state.predictor + ((code & 8) ? -diff : diff), -32768, 32767);
  state.step_index = static_cast<std::uint8_t>(std::clamp(state.step_index + kIndexTable[code & 7], 0, 88));
}

std::int16_t sample_at(ByteView bytes, std::size_t offset) {
  return static_cast<std::int16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

void put_sample(Bytes& out, std::int16_t sample) {
  out.push_back(static_cast<std::uint8_t>(sample & 0xFF));
  out.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(sample) >> 8) & 0xFF));
}

}  // namespace

std::string_view to_string(AudioFormat format) {
  switch (format) {
    case AudioFormat::Pcm16: return "Pcm16";
    case AudioFormat::PcmF32: return "PcmF32";
    case AudioFormat::Opus: return "Opus";
    case AudioFormat::Aac: return "Aac";
    case AudioFormat::Adpcm: return "Adpcm";
  }
  return "Pcm16";
}

std::uint8_t AdpcmChannelState::encode_sample(std::int16_t sample) {
  std::int32_t step = kStepTable[step_index];
  // Greedily takes step, step/2 and step/4 from |diff|. With step 7 and diff 10 the code becomes
  // 4, then 6, and the remaining 0 is under 7/4 = 1, so the code is 6. apply then adds 7 + 3 + 0 =
  // 10 and raises the index by 6.
  std::int32_t diff = sample - predictor;
  std::uint8_t code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  if (diff >= step) {
    code |= 4;
    diff -= step;
  }
  if (diff >= step / 2) {
    code |= 2;
    diff -= step / 2;
  }
  if (diff >= step / 4) code |= 1;
  // Updates the state from the chosen code rather than from the real sample, so the encoder's
  // predictor tracks exactly what the decoder will reconstruct.
  apply(*this, code);
  return code;
}

std::int16_t AdpcmChannelState::decode_sample(std::uint8_t code) {
  apply(*this, code & 0x0F);
  return static_cast<std::int16_t>(predictor);
}

Bytes adpcm_encode_stereo(ByteView pcm) {
  if (pcm.size() < 4 || pcm.size() % 4 != 0) return {};
  const std::size_t frames = pcm.size() / 4;
  Bytes block;
  block.reserve(6 + frames);
  // Each predictor starts at its channel's first sample with index 0. The first frame therefore
  // gives diff 0 and code 0, and 7 / 8 = 0 leaves the predictor unchanged, so the first frame
  // decodes exactly.
  AdpcmChannelState left{sample_at(pcm, 0), 0};
  AdpcmChannelState right{sample_at(pcm, 2), 0};
  put_sample(block, static_cast<std::int16_t>(left.predictor));
  block.push_back(0);
  put_sample(block, static_cast<std::int16_t>(right.predictor));
  block.push_back(0);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint8_t l = left.encode_sample(sample_at(pcm, f * 4));
    const std::uint8_t r = right.encode_sample(sample_at(pcm, f * 4 + 2));
    block.push_back(static_cast<std::uint8_t>((l << 4) | r));
  }
  return block;
}

Bytes adpcm_decode_stereo(ByteView block) {
  if (block.size() < 6) return {};
  // The right channel's header starts at byte 3. Header step indices are capped at 88 so that a
  // corrupt header cannot index past kStepTable.
  AdpcmChannelState left{sample_at(block, 0), std::min<std::uint8_t>(block[2], 88)};
  AdpcmChannelState right{sample_at(block, 3), std::min<std::uint8_t>(block[5], 88)};
  Bytes pcm;
  pcm.reserve((block.size() - 6) * 4);
  for (std::size_t i = 6; i < block.size(); ++i) {
    put_sample(pcm, left.decode_sample(block[i] >> 4));
    put_sample(pcm, right.decode_sample(block[i] & 0x0F));
  }
  return pcm;
}

void encode(Writer& out, const AudioPacket& packet) {
  out.varint(packet.seq);
  out.varint(packet.timestamp_us);
  out.varint(packet.sample_rate);
  out.byte(packet.channels);
  out.index(static_cast<std::uint32_t>(packet.format));
  out.varint(packet.duration_ms);
  out.bytes(packet.data);
}

Bytes encode(const AudioPacket& packet) {
  Bytes bytes;
  bytes.reserve(packet.data.size() + 24);
  Writer writer(bytes);
  encode(writer, packet);
  return bytes;
}

Decoded<AudioPacket> decode_audio_packet(ByteView bytes) {
  Reader in(bytes);
  AudioPacket p;
  QM_TRY(p.seq, in.u32());
  QM_TRY(p.timestamp_us, in.u64());
  QM_TRY(p.sample_rate, in.u32());
  QM_TRY(p.channels, in.byte());
  // Adpcm, index 4, is the last format, so any larger index fails as UnknownVariant.
  QM_TRY(auto format, in.index(4));
  p.format = static_cast<AudioFormat>(format);
  QM_TRY(p.duration_ms, in.u16());
  QM_TRY(p.data, in.bytes());
  return p;
}

}  // namespace quillmere_protocol::audio
