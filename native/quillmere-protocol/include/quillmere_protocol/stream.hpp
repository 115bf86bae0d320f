#pragma once
// The viewer's video and audio quality choice.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere_protocol::stream {

enum class VideoQualityMode : std::uint8_t { DataSaver = 0, AutoSpeed = 1, AutoQuality = 2, HighQuality = 3 };
enum class AudioQualityPreference : std::uint8_t { Auto = 0, Lossless = 1, DataSaver = 2 };

std::string_view to_string(VideoQualityMode mode);
std::string_view to_string(AudioQualityPreference preference);

// Words from the viewer's settings: trimmed, compared in ASCII lower case.
std::optional<VideoQualityMode> parse_video_quality_mode(std::string_view text);
std::optional<AudioQualityPreference> parse_audio_quality_preference(std::string_view text);

struct StreamPreferences {
  VideoQualityMode video_mode = VideoQualityMode::AutoQuality;
  AudioQualityPreference audio_preference = AudioQualityPreference::Auto;
  bool operator==(const StreamPreferences&) const = default;
};

}  // namespace quillmere_protocol::stream
