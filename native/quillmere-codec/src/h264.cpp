/*
 * Shared H.264 helpers for the encoders and tests: error text, the frame rate as an integer time
 * base, the standard-rate VBV, the conversion from length-prefixed to start-code form, and a
 * keyframe test that accepts either form. Both byte walkers check every length against the bytes
 * still left, so no read goes past the span.
 */
#include "quillmere_codec/h264.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere_codec::h264 {

std::string CodecError::to_string() const {
  switch (kind) {
    case Kind::Unsupported:
      return fmt::format("H.264 VideoToolbox encoder is only available on macOS (fallback: {})",
                         "x264 (software, libx264 — Phase 3.2)");
    case Kind::Init: return fmt::format("VideoToolbox session build failed: {}", detail);
    case Kind::Encode: return fmt::format("VideoToolbox encode failed: {}", detail);
  }
  return {};
}

std::int32_t timescale_for(double fps) {
  std::int64_t rounded = 0;
  // NaN is handled first, and the rounded value is clamped to the int32 range before the cast,
  // because casting NaN or an out-of-range double is undefined. For example, 29.97 gives 30, 1.4
  // gives 1, and NaN or a negative rate gives 1.
  if (!std::isnan(fps)) {
    const double r = std::round(fps);  // half away from zero
    const double lo = std::numeric_limits<std::int32_t>::min();
    const double hi = std::numeric_limits<std::int32_t>::max();
    rounded = static_cast<std::int64_t>(std::clamp(r, lo, hi));
  }
  return rounded < 2 ? 1 : static_cast<std::int32_t>(rounded);
}

// The rate is widened to 64 bits so that three times a large rate cannot wrap. For example,
// 8,000,000 bit/s gives (12000, 12000): one second of buffer at the peak rate.
std::pair<std::uint32_t, std::uint32_t> standard_vbv_kbit(std::uint32_t bits_per_second) {
  // At most 1.5 times the average rate in any one-second window.
  const auto kbit = static_cast<std::uint32_t>((std::uint64_t{bits_per_second} * 3 / 2) / 1000);
  return {kbit, kbit};
}

std::optional<std::vector<std::uint8_t>> to_annex_b(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size() + 16);
  std::size_t pos = 0;
  while (pos < in.size()) {
    if (in.size() - pos < 4) return std::nullopt;
    const std::size_t len =
        (std::size_t{in[pos]} << 24) | (std::size_t{in[pos + 1]} << 16) | (std::size_t{in[pos + 2]} << 8) | in[pos + 3];
    pos += 4;
    // The check is written as a subtraction so a huge length cannot overflow pos + len. Each
    // 4-byte length becomes a 4-byte start code, so the output is as long as the input.
    if (len == 0 || len > in.size() - pos) return std::nullopt;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
               in.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  return out;
}

namespace {

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool is_key_type(std::uint8_t type) { return type == 5 || type == 7; }

}  // namespace

bool is_h264_keyframe(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return false;
  // Length-prefixed form: the walk must land exactly on the end.
  {
    std::size_t pos = 0;
    bool key = false;
    bool framed = true;
    while (pos < bytes.size()) {
      if (bytes.size() - pos < 4) {
        framed = false;
        break;
      }
      const std::uint32_t len = read_be32(bytes.data() + pos);
      pos += 4;
      if (len == 0 || len > bytes.size() - pos) {
        framed = false;
        break;
      }
      // The NAL type is the low five bits of the first payload byte. The walk goes on after a key
      // unit, so a broken tail still fails the framing.
      key = key || is_key_type(bytes[pos] & 0x1f);
      pos += len;
    }
    if (framed) return key;
  }
  // Start-code form.
  std::size_t i = 0;
  // This scan is reached only when the length walk fails; for instance 00 00 00 01 67 42 c0 1f
  // reads as a one-byte unit, then as a length far past the end. The four-byte code is tested
  // before the three-byte one, so header lands just after the 01.
  while (bytes.size() - i >= 4) {
    std::size_t header = 0;
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1) {
      header = i + 4;
    } else if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      header = i + 3;
    } else {
      ++i;
      continue;
    }
    // A start code at the very end has no header byte to test.
    if (header >= bytes.size()) return false;
    if (is_key_type(bytes[header] & 0x1f)) return true;
    i = header + 1;
    if (i >= bytes.size()) return false;
  }
  return false;
}

}  // namespace quillmere_codec::h264
