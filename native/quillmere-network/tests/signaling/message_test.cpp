/*
 * Tests the signalling messages' JSON form and their error texts. to_json writes a fixed member
 * order. It leaves out an absent auth but writes an absent candidate mid or index as null.
 * parse_signaling_message reads that form back regardless of member order, extra members or nulls,
 * and refuses missing or wrongly typed fields. ws_url adds a scheme only where none is given.
 */
#include <gtest/gtest.h>

#include "quillmere_network/signaling.hpp"

using namespace quillmere_network::signaling;

// Each case is checked both ways: the written text must match byte for byte, and parsing it must
// give back an equal message. The CR LF in the first SDP is written as the JSON escapes \r\n.
TEST(SignalingMessage, WrittenFormsAreExact) {
  struct Case {
    SignalingMessage message;
    const char* json;
  } cases[] = {
      {Offer{"v=0\r\n", "T"}, R"({"type":"offer","sdp":"v=0\r\n","auth":"T"})"},
      {Offer{"S", std::nullopt}, R"({"type":"offer","sdp":"S"})"},
      {Answer{"S", "T"}, R"({"type":"answer","sdp":"S","auth":"T"})"},
      {Answer{"S", std::nullopt}, R"({"type":"answer","sdp":"S"})"},
      {Candidate{"C", "0", 0}, R"({"type":"candidate","candidate":"C","sdp_mid":"0","sdp_mline_index":0})"},
      {Candidate{"C", std::nullopt, std::nullopt}, R"({"type":"candidate","candidate":"C","sdp_mid":null,"sdp_mline_index":null})"},
      {Candidate{"C", "a", std::nullopt}, R"({"type":"candidate","candidate":"C","sdp_mid":"a","sdp_mline_index":null})"},
      {Ready{}, R"({"type":"ready"})"},
      {Challenge{"0123456789abcdef0123456789abcdef"}, R"({"type":"challenge","nonce":"0123456789abcdef0123456789abcdef"})"},
      {Auth{"K", "T"}, R"({"type":"auth","key_id":"K","tag":"T"})"},
      {Rejected{"session key not accepted"}, R"({"type":"rejected","reason":"session key not accepted"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.message), c.json);
    auto back = parse_signaling_message(c.json);
    ASSERT_TRUE(back) << c.json;
    EXPECT_EQ(*back, c.message) << c.json;
  }
}

// Member order does not matter, and unknown members are ignored, even "nonce" on a ready message.
// An auth of null reads the same as no auth, and missing candidate fields become nullopt. 65535 is
// accepted as the largest mline index.
TEST(SignalingMessage, ReaderAcceptsAnyOrderNullsAndExtraMembers) {
  struct Case {
    const char* json;
    SignalingMessage expected;
  } cases[] = {
      {R"({"sdp":"S","type":"offer"})", Offer{"S", std::nullopt}},
      {R"({"type":"answer","sdp":"S","auth":"T","extra":[1,2]})", Answer{"S", "T"}},
      {R"({"type":"answer","sdp":"S","auth":null})", Answer{"S", std::nullopt}},
      {R"({"type":"candidate","candidate":"C"})", Candidate{"C", std::nullopt, std::nullopt}},
      {R"({"type":"candidate","candidate":"C","sdp_mid":null,"sdp_mline_index":65535})", Candidate{"C", std::nullopt, 65535}},
      {R"({"type":"ready","nonce":1})", Ready{}},
  };
  for (const auto& c : cases) {
    auto read = parse_signaling_message(c.json);
    ASSERT_TRUE(read) << c.json;
    EXPECT_EQ(*read, c.expected) << c.json;
  }
  // A candidate read without mid or index is written back with explicit nulls, so reading and
  // rewriting does not reproduce the input text.
  EXPECT_EQ(to_json(*parse_signaling_message(R"({"type":"candidate","candidate":"C"})")),
            R"({"type":"candidate","candidate":"C","sdp_mid":null,"sdp_mline_index":null})");
}

// Refused: an unknown, missing or non-string type; a missing or non-string required field; an
// mline index outside 0..65535 or not an integer; a top level that is not an object; and empty or
// truncated text.
TEST(SignalingMessage, UnreadableTexts) {
  for (const char* text : {
           R"({"type":"bye"})", R"({"sdp":"S"})", R"({"type":"offer"})", R"({"type":"offer","sdp":1})",
           R"({"type":"offer","sdp":"S","auth":7})", R"({"type":"candidate","candidate":"C","sdp_mline_index":65536})",
           R"({"type":"candidate","candidate":"C","sdp_mline_index":-1})", R"({"type":"candidate","candidate":"C","sdp_mline_index":1.5})",
           R"({"type":"candidate","candidate":"C","sdp_mid":3})", R"({"type":"challenge"})", R"({"type":"auth","key_id":"K"})",
           R"({"type":"rejected"})", R"({"type":7})", R"(["offer"])", "", "{", "null"}) {
    EXPECT_FALSE(parse_signaling_message(text)) << text;
  }
}

// Each error kind puts its own prefix before the detail text, while timeout and channel_closed
// have fixed texts.
TEST(SignalingMessage, ErrorTextsAndWsUrl) {
  EXPECT_EQ(SignalingError::connect("bind 0.0.0.0:9848: Address already in use").to_string(),
            "signaling connect failed: bind 0.0.0.0:9848: Address already in use");
  EXPECT_EQ(SignalingError::websocket("bad").to_string(), "signaling websocket: bad");
  EXPECT_EQ(SignalingError::timeout().to_string(), "signaling timed out waiting for peer");
  EXPECT_EQ(SignalingError::channel_closed().to_string(), "signaling channel closed");
  EXPECT_EQ(ws_url("192.168.1.2:9848"), "ws://192.168.1.2:9848");
  EXPECT_EQ(ws_url("ws://h:1"), "ws://h:1");
  EXPECT_EQ(ws_url("wss://h:1"), "wss://h:1");
}
