#include "platform/linux/i420_converter.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace quillmere_codec::h264 {
namespace {

// Fewer rows than this are not worth waking a thread for.
constexpr std::uint32_t kMinBandRows = 64;
// Two bands a thread: on a busy machine a thread that starts late leaves its
// second band to the others instead of holding up the frame.
constexpr std::uint32_t kBandsPerThread = 2;
// libyuv scales pictures of at most this many columns and rows.
constexpr std::uint32_t kMaxScaledSide = 32768;

bool fits_int(std::uint64_t v) { return v > 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()); }

// A picture cut into bands of `rows_per_band` rows (the last may be shorter),
// each converted into the matching rows of the planes.
struct Bands {
  const BgraImage& image;
  const I420Planes& out;
  std::uint32_t rows_per_band;
  std::atomic<bool>& ok;

  void convert(unsigned band) const {
    const std::uint32_t first_row = band * rows_per_band;
    const std::uint32_t rows = std::min(rows_per_band, image.height - first_row);
    const std::uint32_t chroma_row = first_row / 2;
    const int converted = libyuv::ARGBToI420(
        image.pixels + std::size_t{first_row} * image.stride, static_cast<int>(image.stride),
        out.plane[0] + std::size_t{first_row} * out.stride[0], out.stride[0],
        out.plane[1] + std::size_t{chroma_row} * out.stride[1], out.stride[1],
        out.plane[2] + std::size_t{chroma_row} * out.stride[2], out.stride[2], static_cast<int>(image.width),
        static_cast<int>(rows));
    if (converted != 0) ok = false;
  }
};

}  // namespace

I420Converter::I420Converter(unsigned threads) : workers_(threads) {}

bool I420Converter::convert(const BgraImage& image, const I420Planes& out) {
  if (!image.pixels || !fits_int(image.width) || !fits_int(image.height) || !fits_int(image.stride) ||
      !fits_int(out.width) || !fits_int(out.height)) {
    return false;
  }
  if (image.width == out.width && image.height == out.height) return convert_in_bands(image, out);
  if (std::max({image.width, image.height, out.width, out.height}) > kMaxScaledSide) return false;

  const std::uint32_t chroma_width = (image.width + 1) / 2;
  const std::size_t luma = std::size_t{image.width} * image.height;
  const std::size_t chroma = std::size_t{chroma_width} * ((image.height + 1) / 2);
  unscaled_.resize(luma + 2 * chroma);
  const I420Planes unscaled{{unscaled_.data(), unscaled_.data() + luma, unscaled_.data() + luma + chroma},
                            {static_cast<int>(image.width), static_cast<int>(chroma_width), static_cast<int>(chroma_width)},
                            image.width,
                            image.height};
  if (!convert_in_bands(image, unscaled)) return false;
  scale(unscaled, out);
  return true;
}

bool I420Converter::convert_in_bands(const BgraImage& image, const I420Planes& out) {
  const std::uint32_t bands = std::clamp(image.height / kMinBandRows, 1u, kBandsPerThread * workers_.threads());
  std::uint32_t rows_per_band = (image.height + bands - 1) / bands;
  rows_per_band += rows_per_band % 2;  // a chroma row covers two picture rows: bands start on an even row
  std::atomic<bool> ok{true};
  // libyuv's ARGB is a little-endian word: B, G, R, A in memory, as captured.
  const Bands job{image, out, rows_per_band, ok};
  workers_.run((image.height + rows_per_band - 1) / rows_per_band, [&job](unsigned band) { job.convert(band); });
  return ok;
}

void I420Converter::scale(const I420Planes& from, const I420Planes& to) {
  // Each plane is scaled on its own, as libyuv's I420Scale does one after another.
  const I420Planes* planes[2] = {&from, &to};
  workers_.run(3, [&planes](unsigned p) {
    const I420Planes& src = *planes[0];
    const I420Planes& dst = *planes[1];
    const auto plane_width = [p](std::uint32_t w) { return static_cast<int>(p == 0 ? w : (w + 1) / 2); };
    const auto plane_height = [p](std::uint32_t h) { return static_cast<int>(p == 0 ? h : (h + 1) / 2); };
    libyuv::ScalePlane(src.plane[p], src.stride[p], plane_width(src.width), plane_height(src.height), dst.plane[p],
                       dst.stride[p], plane_width(dst.width), plane_height(dst.height), libyuv::kFilterBilinear);
  });
}

}  // namespace quillmere_codec::h264
