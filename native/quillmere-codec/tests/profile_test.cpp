/*
 * Checks profile parsing, fitting to the preset, fitting to the viewer with bitrate scaling, and
 * the even-size rule, against sizes and rates worked out by hand.
 */
#include "quillmere_codec/profile.hpp"

#include <gtest/gtest.h>

using namespace quillmere_codec::profile;

TEST(NetworkProfile, ParsesItsWordsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<NetworkProfile> profile;
  };
  // Input is trimmed and case-folded before matching. "la" is too short, "cellular5g" too long,
  // and "   " trims to nothing.
  const Case cases[] = {
      {" WiFi ", NetworkProfile::Balanced}, {"LAN", NetworkProfile::Lan},   {"Hotspot", NetworkProfile::Cellular},
      {"native", NetworkProfile::Lan},      {"home", NetworkProfile::Balanced}, {"mobile", NetworkProfile::Cellular},
      {"", std::nullopt},                   {"ethernet", std::nullopt},      {"la", std::nullopt},
      {"cellular5g", std::nullopt},         {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkProfile::parse(c.text), c.profile) << '"' << c.text << '"';
}

TEST(NetworkProfile, FitsTheSourceIntoThePresetWithoutEnlarging) {
  struct Case {
    NetworkProfile profile;
    std::uint32_t w, h, out_w, out_h;
  };
  // Cellular 2880x1800 scales by 720/1800 = 0.4 to 1152x720. Cellular 1366x768 scales by
  // min(1280/1366, 720/768) ≈ 0.937, giving 1280 and 719.6, which rounds to 720. Lan's uncapped
  // preset keeps 5120x2880, and sides of 0 or 1 become 2.
  const Case cases[] = {
      {NetworkProfile::Cellular, 2880, 1800, 1152, 720}, {NetworkProfile::Cellular, 1366, 768, 1280, 720},
      {NetworkProfile::Balanced, 1920, 1080, 1920, 1080}, {NetworkProfile::Balanced, 1920, 1200, 1728, 1080},
      {NetworkProfile::Balanced, 2560, 1600, 1728, 1080}, {NetworkProfile::Lan, 5120, 2880, 5120, 2880},
      {NetworkProfile::Lan, 0, 0, 2, 2},                 {NetworkProfile::Balanced, 1, 1, 2, 2},
  };
  for (const auto& c : cases) {
    const EncoderConfig config = c.profile.to_encoder_config(c.w, c.h);
    EXPECT_EQ(config.width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(config.height, c.out_h) << c.w << "x" << c.h;
    EXPECT_EQ(config.bitrate, c.profile.bitrate());
  }
  // 2560x1600 fits to 1728x1080, so the scale is 1728/2560 = 0.675.
  const ResolvedConfig resolved = NetworkProfile(NetworkProfile::Balanced).resolve_config(2560, 1600);
  EXPECT_EQ(resolved.width, 1728u);
  EXPECT_FLOAT_EQ(resolved.scale, 0.675f);
  EXPECT_EQ(resolved.keyframe_interval, 60u);
  EXPECT_EQ(resolved.fps, 60.0);
}

TEST(NetworkProfile, FitsTheViewerAreaAndScalesTheBitrate) {
  struct Case {
    NetworkProfile profile;
    std::uint32_t sw, sh, vw, vh;
    EncoderConfig expected;
  };
  // Lan 3024x1964 on a 1920x1080 viewer gives t = 1080/1964 ≈ 0.55; the width 1662.9 rounds to
  // 1663 and then drops to the even 1662. Cellular on a larger viewer keeps 1280x720 and the full
  // 2,000,000. On 800x600, 0.174 of the area is kept, so the rate is 8,000,000 × 0.174^0.75 ≈
  // 2,151,657.
  const Case cases[] = {
      {NetworkProfile::Balanced, 2560, 1600, 1170, 2532, {60, 1170, 730, 4'451'392, 60}},
      {NetworkProfile::Balanced, 2560, 1600, 0, 0, {60, 360, 224, 1'000'000, 60}},
      {NetworkProfile::Balanced, 1920, 1080, 800, 600, {60, 800, 450, 2'151'657, 60}},
      {NetworkProfile::Cellular, 1920, 1080, 2000, 2000, {30, 1280, 720, 2'000'000, 30}},
      {NetworkProfile::Lan, 3024, 1964, 1920, 1080, {60, 1662, 1080, 8'152'271, 60}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.profile.fit_viewport(c.sw, c.sh, c.vw, c.vh), c.expected) << c.vw << "x" << c.vh;
  }
}

// Negative input and 0 both come out as 2, and 1e12 clamps to the uint32 maximum before losing its
// low bit.
TEST(NetworkProfile, EvenSizeRule) {
  EXPECT_EQ(even_size(0), 2u);
  EXPECT_EQ(even_size(2.4), 2u);
  EXPECT_EQ(even_size(3.5), 4u);
  EXPECT_EQ(even_size(729.9), 730u);
  EXPECT_EQ(even_size(1e12), 4294967294u);
  EXPECT_EQ(even_size(-5), 2u);
}
