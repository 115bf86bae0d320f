#pragma once
// BGRA pictures into the encoder's I420 picture, through libyuv (SIMD).
#include <cstdint>
#include <vector>

#include "band_workers.hpp"
#include "quillmere_codec/h264.hpp"

namespace quillmere_codec::h264 {

// The Y, U and V planes of a picture the converter writes into.
struct I420Planes {
  std::uint8_t* plane[3] = {};
  int stride[3] = {};
  std::uint32_t width = 0;  // chroma planes hold (width + 1) / 2 by (height + 1) / 2 samples
  std::uint32_t height = 0;
};

// BT.601 limited range, x264's default. Each chroma sample is the average of
// its 2×2 block, so the edges of coloured text keep their colour. A picture of
// another size is converted at its own size, then the three planes are scaled
// (bilinear): that costs less than scaling the BGRA picture first and keeps
// the luma sharper.
//
// Reading a full-screen picture is bound by memory more than by arithmetic,
// so the conversion runs in horizontal bands on a few threads, and the scaling
// one plane per thread; the result is the same as on one thread.
class I420Converter {
 public:
  // `threads` counts the calling thread; 1 converts on the caller alone.
  explicit I420Converter(unsigned threads = 1);

  // False when a size is empty or too large for libyuv.
  bool convert(const BgraImage& image, const I420Planes& out);

 private:
  // The picture into planes of its own size, band by band.
  bool convert_in_bands(const BgraImage& image, const I420Planes& out);
  void scale(const I420Planes& from, const I420Planes& to);

  BandWorkers workers_;
  std::vector<std::uint8_t> unscaled_;  // the picture at its own size, before scaling
};

}  // namespace quillmere_codec::h264
