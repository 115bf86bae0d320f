#include "platform/linux/i420_converter.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <limits>

namespace quillmere_codec::h264 {
namespace {

bool fits_int(std::uint64_t v) { return v > 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()); }

}  // namespace

bool I420Converter::convert(const BgraImage& image, const I420Planes& out) {
  if (!image.pixels || !fits_int(image.width) || !fits_int(image.height) || !fits_int(image.stride) ||
      !fits_int(out.width) || !fits_int(out.height)) {
    return false;
  }
  const int width = static_cast<int>(image.width);
  const int height = static_cast<int>(image.height);
  // libyuv's ARGB is a little-endian word: B, G, R, A in memory, as captured.
  if (image.width == out.width && image.height == out.height) {
    return libyuv::ARGBToI420(image.pixels, static_cast<int>(image.stride), out.plane[0], out.stride[0], out.plane[1],
                              out.stride[1], out.plane[2], out.stride[2], width, height) == 0;
  }
  const int chroma_width = (width + 1) / 2;
  const std::size_t luma = std::size_t{image.width} * image.height;
  const std::size_t chroma = std::size_t(chroma_width) * ((image.height + 1) / 2);
  unscaled_.resize(luma + 2 * chroma);
  std::uint8_t* y = unscaled_.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + chroma;
  if (libyuv::ARGBToI420(image.pixels, static_cast<int>(image.stride), y, width, u, chroma_width, v, chroma_width,
                         width, height) != 0) {
    return false;
  }
  return libyuv::I420Scale(y, width, u, chroma_width, v, chroma_width, width, height, out.plane[0], out.stride[0],
                           out.plane[1], out.stride[1], out.plane[2], out.stride[2], static_cast<int>(out.width),
                           static_cast<int>(out.height), libyuv::kFilterBilinear) == 0;
}

}  // namespace quillmere_codec::h264
