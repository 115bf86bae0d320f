/*
 * Turns a network profile into encoder settings from a three-row preset table: frame rate,
 * bitrate, keyframe interval and a size cap. Every accessor and config builder looks up the
 * profile's row. fit_to_preset scales the source down, never up, to fit that row's cap. even_size
 * makes each side an even count of at least 2. fit_viewport then fits that result to the viewer
 * and scales the bitrate by the share of the area that is kept.
 */
#include "quillmere_codec/profile.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "quillmere_base/ascii.hpp"

namespace quillmere_codec::profile {
namespace {

// One row of kPresets. The size caps are doubles so they can be divided straight into scale
// ratios.
struct Preset {
  double fps;
  std::uint32_t bitrate;
  std::uint32_t keyframe_interval;
  double max_width;
  double max_height;
};

// The largest uint32 held as a double. As a size cap it never limits a picture, and even_size
// clamps to it so the cast back to uint32 cannot overflow.
constexpr double kUnlimited = std::numeric_limits<std::uint32_t>::max();

// Rows are read by NetworkProfile::value(), so their order must follow the enumerators' values.
constexpr std::array<Preset, 3> kPresets = {{
    {30, 2'000'000, 30, 1280, 720},
    {60, 8'000'000, 60, 1920, 1080},
    {60, 20'000'000, 60, kUnlimited, kUnlimited},
}};

// The profile's value() must be one of the table's indices, 0 to 2.
const Preset& preset(NetworkProfile profile) { return kPresets[profile.value()]; }

// The smaller of two ratios, falling back to the first when the minimum is not a number.
double min_ratio(double a, double b) {
  const double m = std::min(a, b);
  return std::isnan(m) ? a : m;
}

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

// Sides below 3 count as 2. For Balanced 2560x1600 the scale is min(1920/2560 = 0.75, 1080/1600 =
// 0.675) = 0.675, giving 1728x1080. The cap of 1.0 keeps a smaller source at its own size.
Size fit_to_preset(const Preset& p, std::uint32_t source_width, std::uint32_t source_height) {
  const double w = source_width < 3 ? 2.0 : source_width;
  const double h = source_height < 3 ? 2.0 : source_height;
  const double s = std::min(min_ratio(p.max_width / w, p.max_height / h), 1.0);
  return {even_size(w * s), even_size(h * s)};
}

}  // namespace

// Rounds to nearest, clamps into the uint32 range, clears the lowest bit to make the value even,
// and raises 0 to 2. For example, 729.9 gives 730, 3.5 gives 4, 2.4 gives 2, 1e12 gives 4294967294
// and -5 gives 2.
std::uint32_t even_size(double value) {
  const double rounded = std::clamp(std::round(value), 0.0, kUnlimited);
  const auto size = static_cast<std::uint32_t>(rounded) & ~std::uint32_t{1};
  return size < 3 ? 2 : size;
}

std::optional<NetworkProfile> NetworkProfile::parse(std::string_view text) {
  text = quillmere_base::ascii::trim(text);
  // Lengths outside 3 to 8 fail before lowercasing. Every accepted word lies in that range, so
  // "la" and "cellular5g" fail here.
  if (text.size() < 3 || text.size() > 8) return std::nullopt;
  const std::string word = quillmere_base::ascii::to_lower(text);
  if (word == "cellular" || word == "mobile" || word == "hotspot") return NetworkProfile(Cellular);
  if (word == "balanced" || word == "wifi" || word == "home") return NetworkProfile(Balanced);
  if (word == "lan" || word == "local" || word == "native") return NetworkProfile(Lan);
  return std::nullopt;
}

double NetworkProfile::fps() const { return preset(*this).fps; }
std::uint32_t NetworkProfile::bitrate() const { return preset(*this).bitrate; }
std::uint32_t NetworkProfile::keyframe_interval() const { return preset(*this).keyframe_interval; }
double NetworkProfile::max_width() const { return preset(*this).max_width; }
double NetworkProfile::max_height() const { return preset(*this).max_height; }

EncoderConfig NetworkProfile::to_encoder_config(std::uint32_t source_width, std::uint32_t source_height) const {
  const Preset& p = preset(*this);
  const Size size = fit_to_preset(p, source_width, source_height);
  return {p.fps, size.width, size.height, p.bitrate, p.keyframe_interval};
}

ResolvedConfig NetworkProfile::resolve_config(std::uint32_t source_width, std::uint32_t source_height) const {
  const Preset& p = preset(*this);
  const Size size = fit_to_preset(p, source_width, source_height);
  // Uses the same below-3 substitution as fit_to_preset, so the scale is the fitted width over the
  // width actually used: 1728 / 2560 = 0.675.
  const double source = source_width < 3 ? 2.0 : source_width;
  return {p.fps, static_cast<float>(size.width / source), p.bitrate, p.keyframe_interval, size.width, size.height};
}

EncoderConfig NetworkProfile::fit_viewport(std::uint32_t source_width, std::uint32_t source_height,
                                           std::uint32_t viewer_width, std::uint32_t viewer_height) const {
  const Preset& p = preset(*this);
  const Size fitted = fit_to_preset(p, source_width, source_height);
  const double pw = fitted.width;
  const double ph = fitted.height;
  // Viewer sides of 360 or less count as 360, so a 0x0 viewer still gets at least 360 on its
  // limiting side.
  const double vw = viewer_width <= 360 ? 360.0 : viewer_width;
  const double vh = viewer_height <= 360 ? 360.0 : viewer_height;
  // The same fit as fit_to_preset, now against the viewer and still never enlarging. For Balanced
  // 2560x1600 on a 1170x2532 viewer, the fitted size is 1728x1080 and t = 1170/1728 ≈ 0.677,
  // giving 1170 wide and 731.25, which becomes the even 730.
  const double t = std::min(min_ratio(vw / pw, vh / ph), 1.0);
  const std::uint32_t fw = even_size(pw * t);
  const std::uint32_t fh = even_size(ph * t);
  // With the example above, the kept area is 854100 / 1866240 ≈ 0.458.
  const double ratio = (static_cast<double>(fw) * fh) / (pw * ph);
  // The bitrate follows the kept area to the power 0.75: 8,000,000 × 0.458^0.75 ≈ 4,451,392. The
  // clamp keeps the cast within uint32 range.
  const double scaled = std::clamp(p.bitrate * std::pow(ratio, 0.75), 0.0, kUnlimited);
  auto bitrate = static_cast<std::uint32_t>(scaled);
  // Applies a floor of 1,000,000. A 0x0 viewer on that same source gives 360x224, whose scaled
  // rate falls below the floor.
  if (bitrate < 1'000'001) bitrate = 1'000'000;
  return {p.fps, fw, fh, bitrate, p.keyframe_interval};
}

std::string_view to_string(NetworkProfile profile) {
  switch (profile.value()) {
    case NetworkProfile::Cellular: return "Cellular";
    case NetworkProfile::Balanced: return "Balanced";
    case NetworkProfile::Lan: return "Lan";
  }
  // Reached only for a value outside the three enumerators.
  return "Lan";
}

}  // namespace quillmere_codec::profile
