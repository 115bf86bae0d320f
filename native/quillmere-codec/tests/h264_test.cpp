/*
 * Checks the H.264 helpers and X264Encoder. Keyframe detection and start-code conversion are
 * tested against byte cases, along with timescale and rate-buffer arithmetic, and synthetic BGRA
 * pictures are encoded and then decoded with sim::H264Decoder. The helpers build pictures (a
 * moving square or random noise), a 30 fps config, and a splitter that lists the NAL types of
 * length-prefixed output. Within a test, frames go in order to one encoder and one decoder, since
 * each delta frame is decoded against the state its predecessors left.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <random>

#include "quillmere_codec/h264.hpp"
#include "quillmere_codec/sim/h264_decoder.hpp"

namespace quillmere_codec::h264 {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct KeyframeCase {
  const char* name;
  Bytes bytes;
  bool keyframe;
};

// Both framings must be recognised: four-byte big-endian length prefixes and start codes. A
// non-IDR slice alone is not a keyframe, nor is empty input. A length that overruns the buffer
// makes the prefix reading fail rather than read past the end.
TEST(KeyframeTest, RecognisesIdrAndParameterSetsInBothForms) {
  const std::vector<KeyframeCase> cases = {
      {"length-prefixed SPS PPS IDR",
       {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xce, 0, 0, 0, 2, 0x65, 0x88}, true},
      {"start code IDR", {0, 0, 0, 1, 0x65}, true},
      {"three-byte start code SPS", {0, 0, 1, 0x67, 0x42}, true},
      {"length-prefixed non-IDR slice", {0, 0, 0, 2, 0x41, 0x9a}, false},
      {"start code non-IDR slice", {0, 0, 0, 1, 0x41}, false},
      {"empty", {}, false},
      {"length running past the end falls back to start codes", {0, 0, 0, 9, 0x65}, false},
      {"start code at the very end", {0x41, 0, 0, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_h264_keyframe(c.bytes), c.keyframe) << c.name;
}

// Conversion is all or nothing: each prefix becomes a four-byte start code only if the units
// exactly cover the input. A zero length, an overrun or leftover bytes gives nullopt, while empty
// input gives an empty result.
TEST(AnnexBTest, TurnsWholeLengthPrefixedUnitsIntoStartCodeFormAndRefusesTheRest) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<Bytes> out;
  };
  const Case cases[] = {
      {"one unit", {0, 0, 0, 2, 0xAA, 0xBB}, Bytes{0, 0, 0, 1, 0xAA, 0xBB}},
      {"two units in order",
       {0, 0, 0, 1, 0x67, 0, 0, 0, 2, 0x65, 0x88},
       Bytes{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x65, 0x88}},
      {"a unit of 65,536 bytes (length above two bytes)",
       [] {
         // Prefix for a 65,536-byte payload, which is filled in after it. The expected output
         // differs only in its four leading bytes.
         Bytes b{0, 1, 0, 0};
         b.resize(4 + 65536, 0x41);
         return b;
       }(),
       [] {
         Bytes b{0, 0, 0, 1};
         b.resize(4 + 65536, 0x41);
         return b;
       }()},
      {"nothing", {}, Bytes{}},
      {"one byte left over", {0, 0, 0, 2, 0xAA, 0xBB, 0xCC}, std::nullopt},
      {"three bytes left over", {0, 0, 0, 1, 0x41, 0, 0, 0}, std::nullopt},
      {"zero length", {0, 0, 0, 0, 0xAA}, std::nullopt},
      {"length past the end", {0, 0, 0, 9, 0xAA}, std::nullopt},
      {"already start-code form", {0, 0, 0, 1, 0x65, 0x88}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_annex_b(c.in), c.out) << c.name;
}

// Rounds to the nearest integer, with a floor of 1 (NaN also gives 1) and a ceiling of 2147483647,
// the largest 32-bit signed value.
TEST(TimescaleTest, RoundsTheFrameRate) {
  EXPECT_EQ(timescale_for(59.94), 60);
  EXPECT_EQ(timescale_for(30.0), 30);
  EXPECT_EQ(timescale_for(0.4), 1);
  EXPECT_EQ(timescale_for(1.0), 1);
  EXPECT_EQ(timescale_for(std::nan("")), 1);
  EXPECT_EQ(timescale_for(1e12), 2147483647);
}

TEST(RateControlTest, StandardModeAllowsOneAndAHalfTimesTheRateOverOneSecond) {
  // 2 Mbit/s: 3,000 kbit in any second, that is 375,000 bytes.
  EXPECT_EQ(standard_vbv_kbit(2'000'000), (std::pair<std::uint32_t, std::uint32_t>{3000, 3000}));
}

// A BGRA test picture: a gradient with a square that moves with `t`.
Bytes pattern(std::uint32_t w, std::uint32_t h, int t) {
  // Four bytes per pixel with no row padding, so callers pass w * 4 as the stride.
  Bytes px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      // The square is 40 pixels wide starting at x = (t*4) % w and spans rows 40 to 79, so each
      // step of t moves it 4 pixels right, wrapping at the width.
      const bool square = x >= static_cast<std::uint32_t>(t * 4) % w && x < static_cast<std::uint32_t>(t * 4) % w + 40 &&
                          y >= 40 && y < 80;
      // Bytes are B, G, R, A. Outside the square, blue and green are gradients across x and y and
      // red is fixed at 64; inside, the pixel is pure red.
      p[0] = square ? 0 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = square ? 0 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = square ? 255 : 64;
      p[3] = 255;
    }
  }
  return px;
}

Bytes noise(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
  Bytes px(std::size_t{w} * h * 4);
  // Every byte is random, alpha included. The caller's seeded engine makes runs repeat.
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

EncoderConfig config(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate = 2'000'000) {
  EncoderConfig c;
  c.fps = 30;
  c.width = w;
  c.height = h;
  c.bitrate = bitrate;
  // 300 frames, more than any single encoder in these tests is given (90 at most).
  c.keyframe_interval = 300;
  return c;
}

// The NAL unit types of a length-prefixed unit, in order.
std::vector<int> unit_types(const Bytes& data) {
  std::vector<int> types;
  for (std::size_t pos = 0; pos + 4 <= data.size();) {
    // Reads a big-endian four-byte length. The type is the low five bits of the following byte,
    // and pos then skips both prefix and payload.
    const std::size_t len = (std::size_t{data[pos]} << 24) | (data[pos + 1] << 16) | (data[pos + 2] << 8) | data[pos + 3];
    types.push_back(data[pos + 4] & 0x1f);
    pos += 4 + len;
  }
  return types;
}

TEST(X264EncoderTest, KeyframesCarryParameterSetsAndDecodeToThePicture) {
  auto encoder = X264Encoder::with_rate_control(config(320, 240), true);
  ASSERT_TRUE(encoder) << encoder.error().to_string();
  sim::H264Decoder decoder;
  const Bytes first = pattern(320, 240, 0);
  // 1234 comes back as captured_at_us, and the third argument counts 0, 1, 2 across the calls. The
  // last argument, when true, asks for a keyframe, as the forced call below shows.
  auto out = (*encoder)->encode_surface({first.data(), 320, 240, 320 * 4}, 1234, 0, false);
  // The result wraps an optional frame, so both the call and an emitted frame must be present.
  ASSERT_TRUE(out && *out);
  const EncodedFrame& key = **out;
  EXPECT_TRUE(key.keyframe);
  EXPECT_EQ(key.captured_at_us, 1234u);
  // A keyframe must start with an SPS (7) and a PPS (8) and end with an IDR slice (5), so a
  // decoder can start from it alone.
  const auto types = unit_types(key.data);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);
  EXPECT_EQ(types[1], 8);
  EXPECT_EQ(types.back(), 5);

  auto picture = decoder.decode(key.data);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 320);
  EXPECT_EQ(picture->height, 240);
  // The red square at (0..40, 40..80) survives the round trip.
  const std::uint8_t* px = &picture->bgra[(60 * 320 + 20) * 4];
  EXPECT_GT(px[2], 200);
  EXPECT_LT(px[1], 60);

  const Bytes second = pattern(320, 240, 1);
  // Same decoder as before, so this delta frame is decoded against the state the keyframe left.
  auto delta = (*encoder)->encode_surface({second.data(), 320, 240, 320 * 4}, 0, 1, false);
  ASSERT_TRUE(delta && *delta);
  EXPECT_FALSE((*delta)->keyframe);
  EXPECT_TRUE(decoder.decode((*delta)->data));

  // The same picture again, but with the keyframe flag set: the result must be an IDR frame even
  // though nothing changed.
  auto forced = (*encoder)->encode_surface({second.data(), 320, 240, 320 * 4}, 0, 2, true);
  ASSERT_TRUE(forced && *forced);
  EXPECT_TRUE((*forced)->keyframe);
  auto idr = decoder.decode((*forced)->data);
  ASSERT_TRUE(idr);
  EXPECT_TRUE(idr->idr);
}

TEST(X264EncoderTest, ScalesALargerPictureToItsSize) {
  auto encoder = X264Encoder::with_rate_control(config(160, 120), true);
  ASSERT_TRUE(encoder);
  // The source is larger than the 160x120 encoder size and odd in both sides.
  const Bytes big = pattern(321, 241, 0);  // odd sizes and a padded stride must work too
  // Each row gets 12 spare bytes, so the stride (1296) differs from width * 4 (1284). The rows are
  // copied one by one into place.
  Bytes padded(std::size_t{(321 * 4 + 12)} * 241);
  for (std::size_t y = 0; y < 241; ++y) std::copy_n(&big[y * 321 * 4], 321 * 4, &padded[y * (321 * 4 + 12)]);
  auto out = (*encoder)->encode_surface({padded.data(), 321, 241, 321 * 4 + 12}, 0, 0, false);
  ASSERT_TRUE(out && *out);
  sim::H264Decoder decoder;
  auto picture = decoder.decode((**out).data);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 160);
  EXPECT_EQ(picture->height, 120);
}

TEST(X264EncoderTest, RateControlFollowsTheEnvironmentAndLiveBitrateChanges) {
  // create() picks its rate control from this variable when it is called. "0" gives standard mode;
  // with the variable unset, low latency is the default, so it is cleared before the second
  // create().
  setenv("QUILLMERE_LOW_LATENCY_ENCODER", "0", 1);
  auto standard = X264Encoder::create(config(64, 64));
  unsetenv("QUILLMERE_LOW_LATENCY_ENCODER");
  auto low = X264Encoder::create(config(64, 64));
  ASSERT_TRUE(standard && low);
  EXPECT_FALSE((*standard)->low_latency());
  EXPECT_TRUE((*low)->low_latency());

  // The same noisy frames at 4 Mbit/s, then after a live change to 200 kbit/s:
  // the running encoder must really spend less.
  auto encoder = X264Encoder::with_rate_control(config(320, 240, 4'000'000), true);
  ASSERT_TRUE(encoder);
  // A fixed seed makes runs repeat. Random frames hardly compress, so the bytes spent follow the
  // rate control rather than the picture content.
  std::mt19937 rng(7);
  // Encodes 30 frames, one second at 30 fps, continuing the frame index from first_index, and sums
  // the bytes emitted.
  auto spend = [&](std::uint64_t first_index) {
    std::size_t bytes = 0;
    for (std::uint64_t i = 0; i < 30; ++i) {
      const Bytes px = noise(320, 240, rng);
      auto out = (*encoder)->encode_surface({px.data(), 320, 240, 320 * 4}, 0, first_index + i, false);
      EXPECT_TRUE(out);
      if (out && *out) bytes += (**out).data.size();
    }
    return bytes;
  };
  const std::size_t high = spend(0);
  ASSERT_TRUE((*encoder)->set_bitrate(200'000));
  // The indexes keep counting (30, then 60), so the encoder sees one unbroken sequence.
  spend(30);  // let the rate settle
  const std::size_t after = spend(60);
  // The rate drops by a factor of 20. The check asks only that the settled second spend under a
  // quarter of the first.
  EXPECT_LT(after * 4, high);
}

TEST(X264EncoderTest, AnOddSizeIsRefused) {
  // An odd width must fail at creation, with an Init error and the message prefix checked below.
  auto encoder = X264Encoder::with_rate_control(config(321, 240), false);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().kind, CodecError::Kind::Init);
  EXPECT_TRUE(encoder.error().to_string().starts_with("VideoToolbox session build failed: "));
}

}  // namespace
}  // namespace quillmere_codec::h264
