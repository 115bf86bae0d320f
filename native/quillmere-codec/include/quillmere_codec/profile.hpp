#pragma once
// The three network presets that decide how the screen is encoded, and the
// arithmetic that fits a display into a preset and then into a viewer's area.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere_codec::profile {

struct EncoderConfig {
  double fps = 0;
  std::uint32_t width = 2;  // even, at least 2
  std::uint32_t height = 2;
  std::uint32_t bitrate = 0;  // bits per second
  std::uint32_t keyframe_interval = 0;  // frames
  bool operator==(const EncoderConfig&) const = default;
};

struct ResolvedConfig {
  double fps = 0;
  float scale = 1.0f;  // fitted width ÷ source width
  std::uint32_t bitrate = 0;
  std::uint32_t keyframe_interval = 0;
  std::uint32_t width = 2;
  std::uint32_t height = 2;
  bool operator==(const ResolvedConfig&) const = default;
};

class NetworkProfile {
 public:
  enum Value : std::uint8_t { Cellular = 0, Balanced = 1, Lan = 2 };

  constexpr NetworkProfile(Value value) : value_(value) {}  // NOLINT: a preset is its value
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const NetworkProfile&) const = default;

  // "cellular"/"mobile"/"hotspot", "balanced"/"wifi"/"home", "lan"/"local"/"native";
  // trimmed and compared in ASCII lower case.
  static std::optional<NetworkProfile> parse(std::string_view text);

  double fps() const;
  std::uint32_t bitrate() const;
  std::uint32_t keyframe_interval() const;
  double max_width() const;
  double max_height() const;

  // The preset's settings at the source size, shrunk (never enlarged) to fit the preset.
  EncoderConfig to_encoder_config(std::uint32_t source_width, std::uint32_t source_height) const;
  ResolvedConfig resolve_config(std::uint32_t source_width, std::uint32_t source_height) const;
  // Fitted to the preset, then to the viewer's area, with the bitrate scaled by
  // the pixel ratio to the power 0.75 and never below 1,000,000 bit/s.
  EncoderConfig fit_viewport(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t viewer_width,
                             std::uint32_t viewer_height) const;

 private:
  Value value_;
};

std::string_view to_string(NetworkProfile profile);

// Round half away from zero, clamp to u32, round down to even, at least 2.
std::uint32_t even_size(double value);

}  // namespace quillmere_codec::profile
