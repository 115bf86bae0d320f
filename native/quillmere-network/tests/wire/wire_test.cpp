/*
 * Checks the network framing around compact messages: each frame is a 4-byte big-endian payload
 * length followed by one encoded message. Encoders refuse payloads above MAX_FRAME_PAYLOAD, while
 * decoders accept any declared length the buffer actually holds. Decode failures report a
 * WireError whose text is compared word for word.
 */
#include "quillmere_network/wire.hpp"

#include <gtest/gtest.h>

#include "quillmere_test/hex.hpp"

namespace wire = quillmere_network::wire;
using wire::WireError;
using wire::MAX_FRAME_PAYLOAD;
using namespace quillmere_protocol;
using Kind = WireError::Kind;

TEST(Wire, FramesCarryABigEndianLengthAndOneMessage) {
  // Pong is variant index 2 and a zero timestamp is the single varint byte 00, so the payload is
  // two bytes long.
  EXPECT_EQ(to_hex(wire::encode_host_event(host_event::Pong{0}).value()), "00 00 00 02 02 00");
  EXPECT_EQ(to_hex(wire::encode_input_event(input_event::SessionEnd{}).value()), "00 00 00 01 03");
  // encode_ime_state writes no variant index, so the payload is layout Korean as 01, then
  // timestamp 1 as 01.
  EXPECT_EQ(to_hex(wire::encode_ime_state({ime::ImeLayout::Korean, 1}).value()), "00 00 00 02 01 01");

  auto session_end = wire::decode_input_event(hex("00 00 00 02 03 FF"));  // the payload's second byte is ignored
  ASSERT_TRUE(session_end);
  EXPECT_TRUE(std::holds_alternative<input_event::SessionEnd>(*session_end));
  auto trailing = wire::decode_host_event(hex("00 00 00 02 02 07 99 99"));  // bytes after the frame are ignored
  EXPECT_EQ(std::get<host_event::Pong>(trailing.value()).timestamp, 7u);
}

TEST(Wire, DecodeErrorsAndTheirTexts) {
  struct Case {
    const char* name;
    const char* bytes;
    WireError error;
    const char* text;
  };
  // The 4 GiB case shows that the declared FF FF FF FF is compared against the one byte present
  // rather than allocated. 0A is index 10, one past InputEvent's last alternative, 9.
  const Case cases[] = {
      {"three bytes", "00 00 00", {.kind = Kind::TooShort}, "frame shorter than 4-byte length prefix"},
      {"declared 5, got 3", "00 00 00 05 01 02 03", {.kind = Kind::Incomplete, .need = 5, .got = 3},
       "incomplete frame: need 5 payload bytes, got 3"},
      {"declared 4 GiB", "FF FF FF FF 00", {.kind = Kind::Incomplete, .need = 4294967295, .got = 1},
       "incomplete frame: need 4294967295 payload bytes, got 1"},
      {"empty payload", "00 00 00 00", {.kind = Kind::Decode, .decode = {DecodeError::Kind::UnexpectedEnd}},
       "compact binary decoding failed: unexpected end of input"},
      {"unknown variant", "00 00 00 01 0A", {.kind = Kind::Decode, .decode = {DecodeError::Kind::UnknownVariant}},
       "compact binary decoding failed: unknown variant index"},
  };
  for (const auto& c : cases) {
    auto result = wire::decode_input_event(hex(c.bytes));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(result.error().to_string(), c.text) << c.name;
  }
}

TEST(Wire, TheEncodersStopAtTheMaximumPayloadTheDecodersDoNot) {
  // A Clipboard payload is its index byte, a 3-byte varint length (33,788 is at least 16,384) and
  // the text. That makes 1 + 3 + 33,788 = 33,792, exactly the limit. One more character makes
  // 33,793, the figure in the error.
  auto at_limit = wire::encode_host_event(host_event::Clipboard{std::string(33'788, 'a')});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), MAX_FRAME_PAYLOAD + 4);
  EXPECT_EQ(at_limit->size(), 33'796u);

  auto over = wire::encode_host_event(host_event::Clipboard{std::string(33'789, 'a')});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::TooLarge);
  EXPECT_EQ(over.error().to_string(), "payload exceeds max frame size: 33793");

  // A 100,000-byte payload that arrives whole decodes.
  Bytes payload;
  // Index 8 is InsertText. Its 99,996-byte text takes a 3-byte length varint, so the payload is 1
  // + 3 + 99,996 = 100,000 bytes.
  Writer(payload).index(8);
  Writer(payload).text(std::string(100'000 - 4, 'x'));
  ASSERT_EQ(payload.size(), 100'000u);
  Bytes frame = hex("00 01 86 A0");  // 100,000
  frame.resize(4 + payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  auto big = wire::decode_input_event(frame);
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<input_event::InsertText>(*big).text.size(), 99'996u);
  EXPECT_EQ(wire::decode_frame_payload(frame).value().size(), 100'000u);
}
