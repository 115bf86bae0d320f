/*
 * Pins the exact encoded bytes of sample input and host events and checks they decode back, probes
 * varint width limits and long forms, expects one error kind for each malformed input, confirms
 * decoding stops after one message, and checks the quality-word parsers and the enum names.
 */
#include "quillmere_protocol/messages.hpp"

#include <gtest/gtest.h>

#include "quillmere_test/hex.hpp"

using namespace quillmere_protocol;
using input::KeyDirection;
using input::MouseButton;
using input::MouseKind;
using Kind = DecodeError::Kind;

namespace {

// Picks the decoder by message type so one loop body serves both example tables.
template <class Message>
Decoded<Message> decode(const Bytes& bytes);
template <>
Decoded<InputEvent> decode<InputEvent>(const Bytes& bytes) { return decode_input_event(bytes); }
template <>
Decoded<HostEvent> decode<HostEvent>(const Bytes& bytes) { return decode_host_event(bytes); }

template <class Message>
struct Example {
  const char* name;
  Message message;
  const char* bytes;
};

}  // namespace

TEST(Messages, InputEventExamplesEncodeToExactlyTheseBytesAndBack) {
  // Scroll deltas 1 and -1 appear as zigzag 02 and 01; INT32_MIN becomes zigzag 0xFFFFFFFF, five
  // varint bytes.
  const std::vector<Example<InputEvent>> examples = {
      {"Ping", input_event::Ping{1'000'000}, "06 C0 84 3D"},
      {"Viewport", input_event::Viewport{1920, 1080, 200}, "05 80 0F B8 08 C8 01"},
      {"ScanCode press", input::ScanCodeEvent{0x1E, KeyDirection::Press, 1, 123'456'789}, "00 1E 00 01 95 9A EF 3A"},
      {"ScanCode extended", input::ScanCodeEvent{0xE048, KeyDirection::Release, 0, 0}, "00 C8 C0 03 01 00 00"},
      {"Scroll", input::MouseEvent{MouseKind::Scroll, 100, 100, MouseButton::Left, 1, -1, 0}, "02 03 64 64 00 02 01 00"},
      {"Ime SwitchTo", ime::ImeCommand{ime::SwitchTo{ime::ImeLayout::Korean}}, "01 01 01"},
      {"Ime Toggle", ime::ImeCommand{ime::Toggle{}}, "01 00"},
      {"SessionEnd", input_event::SessionEnd{}, "03"},
      {"Preferences", stream::StreamPreferences{stream::VideoQualityMode::HighQuality, stream::AudioQualityPreference::Lossless}, "09 03 01"},
      {"Clipboard", input_event::Clipboard{"hi"}, "04 02 68 69"},
      {"Mouse min delta", input::MouseEvent{MouseKind::Scroll, 0, 0, MouseButton::Left, 0, INT32_MIN, 0}, "02 03 00 00 00 00 FF FF FF FF 0F 00"},
  };
  for (const auto& e : examples) {
    // Encoding must match the bytes exactly, and decoding those bytes must give the same message
    // back.
    EXPECT_EQ(to_hex(encode(e.message)), e.bytes) << e.name;
    auto decoded = decode<InputEvent>(hex(e.bytes));
    ASSERT_TRUE(decoded) << e.name << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, e.message) << e.name;
  }
}

TEST(Messages, HostEventExamplesEncodeToExactlyTheseBytesAndBack) {
  // Hash 0x1234 encodes as B4 24 and the 00 after it marks the png as absent.
  const std::vector<Example<HostEvent>> examples = {
      {"Pong", host_event::Pong{0}, "02 00"},
      {"CursorPosition", CursorPosition{100, 200, true}, "04 64 C8 01 01"},
      {"CursorShape", CursorShape{0x1234, std::nullopt, 32, 32, 4, 4}, "03 B4 24 00 20 20 04 04"},
      {"CursorShape empty png", CursorShape{1, Bytes{}, 1, 1, 0, 0}, "03 01 01 00 01 01 00 00"},
      {"ImeState", ime::ImeStateEvent{ime::ImeLayout::Japanese, 5}, "00 02 05"},
  };
  for (const auto& e : examples) {
    EXPECT_EQ(to_hex(encode(e.message)), e.bytes) << e.name;
    auto decoded = decode<HostEvent>(hex(e.bytes));
    ASSERT_TRUE(decoded) << e.name;
    EXPECT_EQ(*decoded, e.message) << e.name;
  }
  // A present but empty PNG stays present.
  auto shape = std::get<CursorShape>(*decode_host_event(hex("03 01 01 00 01 01 00 00")));
  ASSERT_TRUE(shape.png.has_value());
  EXPECT_TRUE(shape.png->empty());
}

TEST(Messages, VarintLimitsAndLongForms) {
  Bytes max64;
  Writer(max64).varint(UINT64_MAX);
  // A 64-bit value needs ten varint bytes, the last holding only the top bit.
  EXPECT_EQ(to_hex(max64), "FF FF FF FF FF FF FF FF FF 01");
  Bytes max16;
  Writer(max16).varint(65535);
  EXPECT_EQ(to_hex(max16), "FF FF 03");

  struct Case {
    const char* bytes;
    int width;  // 16, 32 or 64
    std::optional<std::uint64_t> value;
  };
  // A width-limited read rejects values above its range and over-long forms, but accepts a padded
  // form such as 80 00 for 0.
  const Case cases[] = {
      {"FF FF 03", 16, 65535},       {"FF FF 04", 16, std::nullopt},
      {"80 00", 16, 0},              {"FF 7F", 16, 16383},
      {"FF FF FF FF 0F", 32, UINT32_MAX}, {"FF FF FF FF 10", 32, std::nullopt},
      {"FF FF FF FF FF FF FF FF FF 01", 64, UINT64_MAX},
      {"FF FF FF FF FF FF FF FF FF 02", 64, std::nullopt},
      {"FF FF FF FF FF FF FF FF FF 81 00", 64, std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes bytes = hex(c.bytes);
    Reader reader(bytes);
    std::optional<std::uint64_t> got;
    DecodeError::Kind kind{};
    auto take = [&](auto result) {
      // Keeps the value on success or the error kind on failure.
      if (result) got = *result; else kind = result.error().kind;
    };
    if (c.width == 16) take(reader.u16());
    if (c.width == 32) take(reader.u32());
    if (c.width == 64) take(reader.u64());
    EXPECT_EQ(got, c.value) << c.bytes;
    // The error kind is checked only for cases expected to fail.
    if (!c.value) {
      EXPECT_EQ(kind, Kind::BadVarint) << c.bytes;
    }
  }
}

TEST(Messages, EachDecodeErrorKindIsReportedAndNothingPartialReturned) {
  struct Case {
    const char* name;
    const char* bytes;
    bool host;
    Kind kind;
  };
  // A huge declared string length fails as UnexpectedEnd against the bytes actually present.
  const Case cases[] = {
      {"empty input", "", false, Kind::UnexpectedEnd},
      {"ping cut short", "06 C0 84", false, Kind::UnexpectedEnd},
      {"string longer than input", "04 05 68 69", false, Kind::UnexpectedEnd},
      {"huge declared length", "04 FF FF FF FF FF FF FF FF 7F", false, Kind::UnexpectedEnd},
      {"InputEvent index 10", "0A", false, Kind::UnknownVariant},
      {"ImeCommand index 3", "01 03", false, Kind::UnknownVariant},
      {"ImeLayout index 3", "01 01 03", false, Kind::UnknownVariant},
      {"KeyDirection 2", "00 1E 02 00 00", false, Kind::UnknownVariant},
      {"MouseKind 4", "02 04 00 00 00 00 00 00", false, Kind::UnknownVariant},
      {"MouseButton 3", "02 00 00 00 03 00 00 00", false, Kind::UnknownVariant},
      {"VideoQualityMode 4", "09 04 00", false, Kind::UnknownVariant},
      {"AudioQualityPreference 3", "09 00 03", false, Kind::UnknownVariant},
      {"bad varint", "06 FF FF FF FF FF FF FF FF FF 7F", false, Kind::BadVarint},
      {"invalid UTF-8", "08 02 C3 28", false, Kind::BadUtf8},
      {"surrogate in UTF-8", "08 03 ED A0 80", false, Kind::BadUtf8},
      {"visible byte 2", "04 64 C8 01 02", true, Kind::BadBool},
      {"option byte 2", "03 01 02", true, Kind::BadOption},
      {"HostEvent index 5", "05", true, Kind::UnknownVariant},
  };
  for (const auto& c : cases) {
    const Bytes bytes = hex(c.bytes);
    // Every case here must fail; error() on a success would not hold a DecodeError.
    const auto kind = c.host ? decode_host_event(bytes).error().kind : decode_input_event(bytes).error().kind;
    EXPECT_EQ(kind, c.kind) << c.name;
  }
  EXPECT_EQ(DecodeError{Kind::UnknownVariant}.to_string(), "unknown variant index");
}

TEST(Messages, DecodingLeavesTrailingBytesUnread) {
  const Bytes bytes = hex("03 FF 01 02");
  Reader reader(bytes);
  auto event = decode_input_event(reader);
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<input_event::SessionEnd>(*event));
  // SessionEnd has no fields, so only its index byte is consumed out of four.
  EXPECT_EQ(reader.consumed(), 1u);
}

TEST(Messages, QualityWordsParseAndNameThemselves) {
  using stream::AudioQualityPreference;
  using stream::VideoQualityMode;
  // Input is trimmed and lowercased before matching; an empty or unknown word gives nullopt.
  EXPECT_EQ(stream::parse_video_quality_mode("  High "), VideoQualityMode::HighQuality);
  EXPECT_EQ(stream::parse_video_quality_mode("AUTO"), VideoQualityMode::AutoQuality);
  EXPECT_EQ(stream::parse_video_quality_mode("saver"), VideoQualityMode::DataSaver);
  EXPECT_EQ(stream::parse_video_quality_mode("auto_speed"), VideoQualityMode::AutoSpeed);
  EXPECT_EQ(stream::parse_video_quality_mode(""), std::nullopt);
  EXPECT_EQ(stream::parse_audio_quality_preference("PCM"), AudioQualityPreference::Lossless);
  EXPECT_EQ(stream::parse_audio_quality_preference("adpcm"), AudioQualityPreference::DataSaver);
  EXPECT_EQ(stream::parse_audio_quality_preference("opus"), std::nullopt);
  EXPECT_EQ(stream::to_string(VideoQualityMode::HighQuality), "HighQuality");
  EXPECT_EQ(ime::to_string(ime::ImeLayout::Korean), "Korean");
  EXPECT_EQ(input::to_string(KeyDirection::Release), "Release");
}
