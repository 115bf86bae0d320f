/*
 * Loads an XWD screen dump into memory and answers each pixel's colour as 0xRRGGBB. XwdImage::read
 * decodes the big-endian header, accepts only 32-bit TrueColor ZPixmap dumps, and copies the pixel
 * rows that follow the header and colormap. rgb later decodes one pixel using the byte order and
 * channel masks that read recorded.
 */
#include "quillmere_test/xwd.hpp"

#include <array>
#include <bit>
#include <fstream>
#include <iterator>

namespace quillmere_test {

namespace {

// The header's fields, each a big-endian CARD32, in file order.
enum Field {
  // kFieldCount is the full 25-word header that read decodes, though only the first twenty are
  // named.
  kHeaderSize, kFileVersion, kPixmapFormat, kPixmapDepth, kWidth, kHeight, kXOffset, kByteOrder,
  kBitmapUnit, kBitmapBitOrder, kBitmapPad, kBitsPerPixel, kBytesPerLine, kVisualClass,
  kRedMask, kGreenMask, kBlueMask, kBitsPerRgb, kColormapEntries, kNColors, kFieldCount = 25
};
constexpr std::uint32_t kZPixmap = 2, kTrueColor = 4, kXwdColorSize = 12;

std::uint32_t channel(std::uint32_t pixel, std::uint32_t mask) {
  // Moves the masked bits down to bit zero: mask 0x00ff0000 on pixel 0x00123456 gives 0x12. A zero
  // mask gives 0.
  return mask ? (pixel & mask) >> std::countr_zero(mask) : 0;
}

}  // namespace

std::optional<XwdImage> XwdImage::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() < kFieldCount * 4) return std::nullopt;
  std::array<std::uint32_t, kFieldCount> h{};
  for (std::size_t i = 0; i < h.size(); ++i) {
    h[i] = std::uint32_t{bytes[4 * i]} << 24 | std::uint32_t{bytes[4 * i + 1]} << 16 |
           std::uint32_t{bytes[4 * i + 2]} << 8 | bytes[4 * i + 3];
  }
  // Only this layout is accepted, so every pixel is one 4-byte word.
  if (h[kPixmapFormat] != kZPixmap || h[kVisualClass] != kTrueColor || h[kBitsPerPixel] != 32) return std::nullopt;
  for (const Field mask : {kRedMask, kGreenMask, kBlueMask}) {
    if (std::popcount(h[mask]) != 8) return std::nullopt;
  }
  // Computed in 64 bits so large header values cannot wrap. A 100-byte header with no colours puts
  // the pixels at byte 100.
  const std::uint64_t start = std::uint64_t{h[kHeaderSize]} + std::uint64_t{h[kNColors]} * kXwdColorSize;
  const std::uint64_t size = std::uint64_t{h[kBytesPerLine]} * h[kHeight];
  // Each row must hold width times 4 bytes, and all rows must lie within the file.
  if (h[kBytesPerLine] < std::uint64_t{h[kWidth]} * 4 || start + size > bytes.size()) return std::nullopt;

  XwdImage image;
  image.width_ = static_cast<int>(h[kWidth]);
  image.height_ = static_cast<int>(h[kHeight]);
  image.bytes_per_line_ = h[kBytesPerLine];
  image.msb_first_ = h[kByteOrder] != 0;
  image.red_mask_ = h[kRedMask];
  image.green_mask_ = h[kGreenMask];
  image.blue_mask_ = h[kBlueMask];
  image.pixels_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                       bytes.begin() + static_cast<std::ptrdiff_t>(start + size));
  return image;
}

std::uint32_t XwdImage::rgb(int x, int y) const {
  // Rows are bytes_per_line apart, which may include padding. x and y are not checked, so the
  // caller must keep them inside the image.
  const std::uint8_t* p = pixels_.data() + static_cast<std::size_t>(y) * bytes_per_line_ + static_cast<std::size_t>(x) * 4;
  const std::uint32_t pixel = msb_first_ ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                            std::uint32_t{p[2]} << 8 | p[3])
                                         : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                                            std::uint32_t{p[1]} << 8 | p[0]);
  return channel(pixel, red_mask_) << 16 | channel(pixel, green_mask_) << 8 | channel(pixel, blue_mask_);
}

}  // namespace quillmere_test
