/*
 * Pins the bridge codec's wire format: little-endian integers, length-prefixed UTF-8 text,
 * presence bytes for optionals, records as their fields in order, and sinks as decimal port text.
 * It also checks the error texts that decoding failures produce, and the function ids and content
 * hash of the contract.
 */
#include <gtest/gtest.h>

#include "quillmere_bridge/codec.hpp"

namespace qb = quillmere_bridge;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Encodes one value on its own, so each expectation shows exactly that value's bytes.
template <class T>
Bytes encoded(const T& value) {
  qb::ByteVector out;
  qb::encode(out, value);
  return out.bytes;
}

// Decodes the encoding back and also requires the reader to stop exactly at the last byte, so an
// encoder that writes surplus bytes fails here.
template <class T>
T round_trip(const T& value) {
  const auto bytes = encoded(value);
  qb::Reader in(bytes);
  T back{};
  EXPECT_TRUE(qb::decode(in, back)) << in.error();
  EXPECT_EQ(in.remaining(), 0u);
  return back;
}

TEST(BridgeCodec, PrimitivesAreLittleEndianWithLengthPrefixes) {
  EXPECT_EQ(encoded(true), (Bytes{1}));
  EXPECT_EQ(encoded(std::int32_t{0x01020304}), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(encoded(std::uint64_t{0x0102030405060708}), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  // The prefix counts UTF-8 bytes, not characters: two characters give a length of 3.
  EXPECT_EQ(encoded(std::string("hé")), (Bytes{3, 0, 0, 0, 'h', 0xc3, 0xa9}));
  EXPECT_EQ(encoded(qb::ApprovalMode::Mode2), (Bytes{2, 0, 0, 0}));
  // A sink travels as the decimal text of its port, so -42 becomes a three-byte string.
  EXPECT_EQ(encoded(qb::Sink<qb::ViewerConnectionEventDto>{-42}), (Bytes{3, 0, 0, 0, '-', '4', '2'}));
}

TEST(BridgeCodec, AnEmptyOptionalTextStaysDistinctFromAnAbsentOne) {
  // Present text carries a leading 1 and then its length prefix, even when the length is 0; absent
  // text is the single byte 0.
  EXPECT_EQ(encoded(std::optional<std::string>("")), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(encoded(std::optional<std::string>()), (Bytes{0}));
  EXPECT_EQ(round_trip(std::optional<std::string>("")), std::optional<std::string>(""));
  EXPECT_EQ(round_trip(std::optional<std::string>()), std::nullopt);
}

TEST(BridgeCodec, RecordsRoundTripFieldByField) {
  const qb::HostStatusDto status{true, false, true, "Mini", "desk", std::nullopt, "192.168.1.4:9847"};
  EXPECT_EQ(round_trip(status), status);
  const qb::PairTicketDto ticket{"p-1", "123456", 600};
  EXPECT_EQ(round_trip(ticket), ticket);
  const qb::SessionRequestEventDto request{"r", "d", "Phone", "ios"};
  EXPECT_EQ(round_trip(request), request);
  // A record is its fields in order, nothing else.
  EXPECT_EQ(encoded(qb::ViewerConnectionEventDto{true, "A"}), (Bytes{1, 1, 1, 0, 0, 0, 'A'}));
}

// The 7 reads as true, and the four 0xff bytes are the length -1, which gives an empty string
// rather than a failure.
TEST(BridgeCodec, ReadsAnyNonZeroByteAsTrueAndANonPositiveLengthAsEmpty) {
  const Bytes bytes{7, 0xff, 0xff, 0xff, 0xff};
  qb::Reader in(bytes);
  bool flag = false;
  std::string text = "x";
  ASSERT_TRUE(qb::decode(in, flag));
  ASSERT_TRUE(qb::decode(in, text));
  EXPECT_TRUE(flag);
  EXPECT_EQ(text, "");
}

struct Failure {
  const char* name;
  Bytes bytes;
  const char* expected_error_part;
};

TEST(BridgeCodec, DecodingFailuresNameTheirCause) {
  // The second case's length is the largest positive 32-bit value with no bytes after it, and it
  // must still report a short read.
  const Failure cases[] = {
      {"past the end of a string", {5, 0, 0, 0, 'a'}, "more needed"},
      {"a length larger than the message", {0xff, 0xff, 0xff, 0x7f}, "more needed"},
      {"invalid UTF-8", {2, 0, 0, 0, 0xc3, 0x28}, "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    qb::Reader in(c.bytes);
    std::string text;
    EXPECT_FALSE(qb::decode(in, text)) << c.name;
    EXPECT_NE(in.error().find(c.expected_error_part), std::string::npos) << c.name << ": " << in.error();
  }

  const Bytes mode{3, 0, 0, 0};
  qb::Reader in(mode);
  qb::ApprovalMode value{};
  EXPECT_FALSE(qb::decode(in, value));
  EXPECT_EQ(in.error(), "internal error: entered unreachable code: Invalid variant for ApprovalMode: 3");

  // Each text must be refused as a sink port: an empty string, a trailing non-digit, a value too
  // large for 64 bits, and a leading space.
  for (const char* port : {"", "12a", "99999999999999999999", " 1"}) {
    const auto bytes = encoded(std::string(port));
    qb::Reader port_in(bytes);
    qb::Sink<qb::SessionRequestEventDto> sink;
    EXPECT_FALSE(qb::decode(port_in, sink)) << '"' << port << '"';
  }
}

// A list that differs from the real one by one argument type.
using Changed = std::tuple<qb::Function<"apple_nonce", qb::Kind::Sync, qb::AppleNonceDto, false>,
                           qb::Function<"check_permissions", qb::Kind::Sync, qb::PermissionStatusDto, false, bool>>;
using Original = std::tuple<qb::Function<"apple_nonce", qb::Kind::Sync, qb::AppleNonceDto, false>,
                            qb::Function<"check_permissions", qb::Kind::Sync, qb::PermissionStatusDto, false>>;

// Ids are 1-based positions in the name-sorted list, so the first and last names take 1 and 30.
// Adding one argument type to a function must change the hash.
TEST(BridgeContract, IdsFollowTheSortedNamesAndTheHashFollowsEveryType) {
  EXPECT_EQ(qb::kFunctionCount, 30u);
  EXPECT_EQ(qb::function_id<"apple_nonce">, 1);
  EXPECT_EQ(qb::function_id<"pair_start">, 17);
  EXPECT_EQ(qb::function_id<"set_approval_mode">, 23);
  EXPECT_EQ(qb::function_id<"web_sign_in_start">, 30);
  EXPECT_NE(qb::content_hash_of<Changed>, qb::content_hash_of<Original>);
}

}  // namespace
