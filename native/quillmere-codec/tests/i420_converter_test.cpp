// BGRA to I420: every sample against BT.601 (limited range) worked out here
// in floating point, chroma as the average of the pixels of its 2×2 block.
#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/i420_converter.hpp"

namespace quillmere_codec::h264 {
namespace {

struct Rgb {
  double r, g, b;
};
constexpr Rgb kWhite{255, 255, 255}, kRed{230, 20, 20}, kBlue{20, 40, 220}, kGrey{90, 90, 90};

// libyuv works in 8-bit fixed point and truncates (the block average, then
// the weighted sum), which puts a chroma sample up to 1.5 below the exact value.
constexpr double kChromaRounding = 1.5;

double luma(Rgb c) { return 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255; }
double chroma_u(Rgb c) { return 128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255; }
double chroma_v(Rgb c) { return 128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255; }

// A BGRA picture with `padding` spare bytes at the end of every row, filled
// with a value no sample may pick up.
struct Picture {
  std::uint32_t width, height, stride;
  std::vector<std::uint8_t> bytes;

  Picture(std::uint32_t w, std::uint32_t h, std::uint32_t padding = 0)
      : width(w), height(h), stride(w * 4 + padding), bytes(std::size_t{stride} * h, 0xA5) {}
  void set(std::uint32_t x, std::uint32_t y, Rgb c) {
    std::uint8_t* p = &bytes[std::size_t{y} * stride + x * 4];
    p[0] = static_cast<std::uint8_t>(c.b);
    p[1] = static_cast<std::uint8_t>(c.g);
    p[2] = static_cast<std::uint8_t>(c.r);
    p[3] = 0xFF;
  }
  Rgb at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = &bytes[std::size_t{y} * stride + x * 4];
    return {double(p[2]), double(p[1]), double(p[0])};
  }
  BgraImage image() const { return {bytes.data(), width, height, stride}; }
};

// Output planes whose rows are longer than the picture; the spare bytes must stay untouched.
struct Planes {
  static constexpr std::uint8_t kUntouched = 0x3C;
  static constexpr int kSpare = 5;
  std::uint32_t width, height;
  std::array<int, 3> strides;
  std::array<std::vector<std::uint8_t>, 3> data;

  Planes(std::uint32_t w, std::uint32_t h) : width(w), height(h) {
    const int cw = static_cast<int>((w + 1) / 2), ch = static_cast<int>((h + 1) / 2);
    strides = {static_cast<int>(w) + kSpare, cw + kSpare, cw + kSpare};
    data[0].assign(std::size_t(strides[0]) * h, kUntouched);
    data[1].assign(std::size_t(strides[1]) * ch, kUntouched);
    data[2].assign(std::size_t(strides[2]) * ch, kUntouched);
  }
  I420Planes view() {
    return {{data[0].data(), data[1].data(), data[2].data()}, {strides[0], strides[1], strides[2]}, width, height};
  }
  int sample(int plane, std::uint32_t x, std::uint32_t y) const { return data[plane][std::size_t(y) * strides[plane] + x]; }
  bool spare_untouched() const {
    for (int p = 0; p < 3; ++p) {
      const std::uint32_t w = p == 0 ? width : (width + 1) / 2;
      for (std::size_t row = 0; row * strides[p] < data[p].size(); ++row) {
        for (int i = static_cast<int>(w); i < strides[p]; ++i) {
          if (data[p][row * strides[p] + i] != kUntouched) return false;
        }
      }
    }
    return true;
  }
};

// Every luma sample within rounding of its pixel's, every chroma sample within
// rounding of the average over its block's pixels (fewer at an odd edge).
void expect_unscaled_conversion(const Picture& in, const Planes& out, const std::string& name) {
  for (std::uint32_t y = 0; y < in.height; ++y) {
    for (std::uint32_t x = 0; x < in.width; ++x) {
      EXPECT_NEAR(out.sample(0, x, y), luma(in.at(x, y)), 1.0) << name << " Y at " << x << "," << y;
    }
  }
  for (std::uint32_t cy = 0; cy < (in.height + 1) / 2; ++cy) {
    for (std::uint32_t cx = 0; cx < (in.width + 1) / 2; ++cx) {
      double u = 0, v = 0;
      int n = 0;
      for (std::uint32_t y = 2 * cy; y < std::min(2 * cy + 2, in.height); ++y) {
        for (std::uint32_t x = 2 * cx; x < std::min(2 * cx + 2, in.width); ++x, ++n) {
          u += chroma_u(in.at(x, y));
          v += chroma_v(in.at(x, y));
        }
      }
      EXPECT_NEAR(out.sample(1, cx, cy), u / n, kChromaRounding) << name << " U at " << cx << "," << cy;
      EXPECT_NEAR(out.sample(2, cx, cy), v / n, kChromaRounding) << name << " V at " << cx << "," << cy;
    }
  }
  EXPECT_TRUE(out.spare_untouched()) << name;
}

// One-pixel red and blue strokes on white, as in text: a conversion that takes
// chroma from one row or column of each pair misses a stroke's colour (or
// gives it at full strength) by up to 56 levels of V.
TEST(I420ConverterTest, ChromaOfSharpColouredEdgesIsTheAverageOfEachBlock) {
  Picture in(8, 6);
  for (std::uint32_t y = 0; y < in.height; ++y) {
    for (std::uint32_t x = 0; x < in.width; ++x) in.set(x, y, kWhite);
  }
  for (std::uint32_t x = 0; x < in.width; ++x) in.set(x, 1, kRed);   // a stroke on the odd row of a pair
  for (std::uint32_t y = 2; y < in.height; ++y) in.set(3, y, kBlue);  // and on the odd column
  in.set(4, 4, kGrey);
  Planes out(in.width, in.height);
  I420Converter converter;
  ASSERT_TRUE(converter.convert(in.image(), out.view()));
  expect_unscaled_conversion(in, out, "strokes");
}

TEST(I420ConverterTest, OddSizesAndPaddedRowsConvertEverySample) {
  struct Case {
    std::uint32_t width, height, padding;
  };
  const Case cases[] = {{1, 1, 0}, {3, 5, 4}, {7, 2, 12}, {5, 3, 8}, {33, 17, 20}};
  std::uint32_t seed = 1;
  auto next = [&seed] { return static_cast<double>((seed = seed * 1103515245 + 12345) >> 24); };
  I420Converter converter;  // one converter for all, as the encoder keeps it
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "+" + std::to_string(c.padding);
    Picture in(c.width, c.height, c.padding);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) in.set(x, y, {next(), next(), next()});
    }
    Planes out(c.width, c.height);
    ASSERT_TRUE(converter.convert(in.image(), out.view())) << name;
    expect_unscaled_conversion(in, out, name);
  }
}

// The stream smaller than the display: an odd-sized picture of one colour
// scales to that colour everywhere, in every plane, without writing past a row.
TEST(I420ConverterTest, AScaledPictureKeepsItsColourInEveryPlane) {
  Picture in(641, 361, 12);
  for (std::uint32_t y = 0; y < in.height; ++y) {
    for (std::uint32_t x = 0; x < in.width; ++x) in.set(x, y, kRed);
  }
  Planes out(320, 180);
  I420Converter converter;
  ASSERT_TRUE(converter.convert(in.image(), out.view()));
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) ASSERT_NEAR(out.sample(0, x, y), luma(kRed), 1.0) << x << "," << y;
  }
  for (std::uint32_t y = 0; y < out.height / 2; ++y) {
    for (std::uint32_t x = 0; x < out.width / 2; ++x) {
      ASSERT_NEAR(out.sample(1, x, y), chroma_u(kRed), kChromaRounding) << x << "," << y;
      ASSERT_NEAR(out.sample(2, x, y), chroma_v(kRed), kChromaRounding) << x << "," << y;
    }
  }
  EXPECT_TRUE(out.spare_untouched());
}

// Random pixels, so a band converted from the wrong rows cannot match by chance.
Picture noise(std::uint32_t width, std::uint32_t height, std::uint32_t padding) {
  Picture in(width, height, padding);
  std::uint32_t seed = width * 31 + height;
  for (auto& byte : in.bytes) byte = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
  return in;
}

// Converted on several threads, band by band, a picture comes out byte for
// byte as libyuv converts (and scales) it on one thread: bands start on an
// even row so no chroma row straddles two, the last band takes the odd row,
// and nothing is written past a row's samples.
TEST(I420ConverterTest, ConversionOnSeveralThreadsEqualsOneThread) {
  struct Case {
    std::uint32_t width, height, out_width, out_height;
  };
  const Case cases[] = {
      {1366, 768, 1366, 768}, {1365, 767, 1365, 767}, {641, 130, 641, 130}, {97, 257, 97, 257},
      {1, 1, 1, 1},           {2, 2, 2, 2},           {1, 200, 1, 200},     {641, 361, 320, 180},
      {300, 201, 451, 133},
  };
  for (unsigned threads : {2u, 3u, 4u}) {
    I420Converter converter(threads);  // one converter for all sizes, as the encoder keeps it
    for (const Case& c : cases) {
      const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                               std::to_string(c.out_width) + "x" + std::to_string(c.out_height) + " on " +
                               std::to_string(threads) + " threads";
      const Picture in = noise(c.width, c.height, 8);
      Planes expected(c.out_width, c.out_height);
      Planes unscaled(c.width, c.height);
      Planes& direct = c.width == c.out_width ? expected : unscaled;
      ASSERT_EQ(libyuv::ARGBToI420(in.bytes.data(), static_cast<int>(in.stride), direct.data[0].data(),
                                   direct.strides[0], direct.data[1].data(), direct.strides[1], direct.data[2].data(),
                                   direct.strides[2], static_cast<int>(c.width), static_cast<int>(c.height)),
                0);
      if (&direct != &expected) {
        ASSERT_EQ(libyuv::I420Scale(unscaled.data[0].data(), unscaled.strides[0], unscaled.data[1].data(),
                                    unscaled.strides[1], unscaled.data[2].data(), unscaled.strides[2],
                                    static_cast<int>(c.width), static_cast<int>(c.height), expected.data[0].data(),
                                    expected.strides[0], expected.data[1].data(), expected.strides[1],
                                    expected.data[2].data(), expected.strides[2], static_cast<int>(c.out_width),
                                    static_cast<int>(c.out_height), libyuv::kFilterBilinear),
                  0);
      }
      Planes out(c.out_width, c.out_height);
      ASSERT_TRUE(converter.convert(in.image(), out.view())) << name;
      EXPECT_EQ(out.data, expected.data) << name;
    }
  }
}

TEST(I420ConverterTest, AnEmptyPictureIsRefused) {
  Picture in(4, 4);
  Planes out(4, 4);
  I420Converter converter;
  EXPECT_FALSE(converter.convert({nullptr, 4, 4, 16}, out.view()));
  EXPECT_FALSE(converter.convert({in.bytes.data(), 0, 4, 16}, out.view()));
}

}  // namespace
}  // namespace quillmere_codec::h264
