/*
 * Checks the audio packet wire form and the stereo ADPCM coder: exact bytes for small inputs,
 * output sizes, a round trip that restores the first frame exactly and follows a smooth signal
 * closely, and saturation at the 16-bit limits.
 */
#include "quillmere_protocol/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "quillmere_test/hex.hpp"

using namespace quillmere_protocol;
using namespace quillmere_protocol::audio;

namespace {

// Packs stereo frames as interleaved little-endian 16-bit samples, four bytes per frame, left
// channel first.
Bytes pcm(const std::vector<std::pair<std::int16_t, std::int16_t>>& frames) {
  Bytes out;
  for (auto [l, r] : frames) {
    for (std::int16_t s : {l, r}) {
      out.push_back(static_cast<std::uint8_t>(s & 0xFF));
      out.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xFF));
    }
  }
  return out;
}

// Reads one channel of one frame back from the same four-byte layout.
std::int16_t sample(const Bytes& pcm, std::size_t frame, int channel) {
  const std::size_t at = frame * 4 + channel * 2;
  return static_cast<std::int16_t>(pcm[at] | (pcm[at + 1] << 8));
}

}  // namespace

TEST(AudioPacket, EncodesFieldByFieldAndDecodesBack) {
  const AudioPacket packet{1, 0, 48'000, 2, AudioFormat::Adpcm, 10, {0xAA, 0xBB}};
  // 48000 encodes as the varint 80 F7 02, low seven bits first.
  EXPECT_EQ(to_hex(encode(packet)), "01 00 80 F7 02 02 04 0A 02 AA BB");
  EXPECT_EQ(decode_audio_packet(encode(packet)).value(), packet);
  EXPECT_EQ(decode_audio_packet(hex("01 00 80 F7 02 02 05 0A 00")).error().kind, DecodeError::Kind::UnknownVariant);
  EXPECT_EQ(decode_audio_packet(hex("01 00 80 F7 02 02 04 0A 05 AA")).error().kind, DecodeError::Kind::UnexpectedEnd);
  EXPECT_EQ(to_string(AudioFormat::Adpcm), "Adpcm");
}

TEST(Adpcm, BlockSizesAndKnownEncodings) {
  // Inputs that are not a whole number of four-byte frames, including empty ones, encode to
  // nothing.
  EXPECT_TRUE(adpcm_encode_stereo(Bytes{}).empty());
  EXPECT_TRUE(adpcm_encode_stereo(Bytes(3)).empty());
  EXPECT_TRUE(adpcm_encode_stereo(Bytes(6)).empty());
  // One frame encodes to seven bytes, two frames to eight, and each further frame adds one byte.
  const Bytes one = adpcm_encode_stereo(Bytes(4));
  ASSERT_EQ(one.size(), 7u);
  EXPECT_EQ(one.back(), 0x00);
  EXPECT_EQ(to_hex(adpcm_encode_stereo(pcm({{0, 0}, {100, -100}}))), "00 00 00 00 00 00 00 7F");
  EXPECT_EQ(to_hex(adpcm_encode_stereo(pcm({{1000, -1000}, {1000, -1000}}))), "E8 03 00 18 FC 00 00 00");
  // 480 frames give 7 + 479 = 486 bytes.
  EXPECT_EQ(adpcm_encode_stereo(Bytes(1920)).size(), 486u);  // 10 ms of 48 kHz stereo
  EXPECT_TRUE(adpcm_decode_stereo(Bytes(6)).empty());
  EXPECT_TRUE(adpcm_decode_stereo(Bytes(5)).empty());
}

TEST(Adpcm, DecodeGivesBackEveryFrameAndTheFirstExactly) {
  std::vector<std::pair<std::int16_t, std::int16_t>> frames;
  for (int i = 0; i < 480; ++i) {
    frames.emplace_back(static_cast<std::int16_t>(8000 * std::sin(i / 10.0)), static_cast<std::int16_t>(-300 + i));
  }
  const Bytes input = pcm(frames);
  const Bytes output = adpcm_decode_stereo(adpcm_encode_stereo(input));
  ASSERT_EQ(output.size(), input.size());
  // The first frame of each block is exact; later frames are only approximate.
  EXPECT_EQ(sample(output, 0, 0), frames[0].first);
  EXPECT_EQ(sample(output, 0, 1), frames[0].second);
  // A smooth signal stays close after the coder has adapted.
  for (std::size_t f = 100; f < frames.size(); ++f) EXPECT_NEAR(sample(output, f, 0), frames[f].first, 1200) << f;
}

TEST(Adpcm, PredictorsClampNeverWrap) {
  // Jumping from the lowest to the highest sample value drives the predictor hard; a wrap would
  // show as a drop below the previous sample.
  std::vector<std::pair<std::int16_t, std::int16_t>> frames(1000, {-32768, -32768});
  frames.insert(frames.end(), 1000, {32767, 32767});
  const Bytes output = adpcm_decode_stereo(adpcm_encode_stereo(pcm(frames)));
  EXPECT_EQ(sample(output, 0, 0), -32768);
  std::int16_t previous = -32768;
  for (std::size_t f = 1000; f < 2000; ++f) {
    ASSERT_GE(sample(output, f, 0), previous) << "wrapped at frame " << f;  // rises monotonically, never wraps
    previous = sample(output, f, 0);
  }
  EXPECT_EQ(previous, 32767);
}
