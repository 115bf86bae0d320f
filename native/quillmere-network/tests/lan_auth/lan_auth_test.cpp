/*
 * Checks the LAN session key: its hex form, its short id and its per-purpose tags against fixed
 * values, plus tag verification, hex parsing, redacted formatting and fresh nonces. A tag binds a
 * purpose, a nonce and a body, and verify accepts only a well-formed tag over exactly those three.
 * The registry of authorised keys is process-wide state. Its test installs a manual clock through
 * registry::set_clock, revokes leftover keys first and sets the clock back to nullptr at the end.
 */
#include <gtest/gtest.h>

#include "quillmere_network/lan_auth.hpp"

using namespace quillmere_network::lan_auth;
using namespace std::chrono_literals;

namespace {

// This key's bytes are 0 through 31, so the expected hex, id and tags below stay the same on every
// run.
SessionKey counting_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return SessionKey(bytes);
}

const std::string kNonce = "00112233445566778899aabbccddeeff";

}  // namespace

// Fixtures computed with python3's hmac and hashlib over the same framing.
TEST(SessionKey, MatchesIndependentlyComputedTags) {
  SessionKey key = counting_key();
  EXPECT_EQ(key.to_hex(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(key.id(), "630dcd2966c43366");
  EXPECT_EQ(key.tag(MacPurpose::Auth, kNonce, ""), "c22dee4029c65dbd9d18918efc66a2cb3354f4af8686d17717e16a888e709dbc");
  EXPECT_EQ(key.tag(MacPurpose::Offer, kNonce, "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"),
            "a04e68df778192be9e8adf15c0d87122d908a6ddd895dd54a080f9dabb66d9f2");
  EXPECT_EQ(key.tag(MacPurpose::Answer, kNonce, "v=0\r\n"),
            "8dd08d6f34c30707fc710c761580464b8187897ba82fcf41dad0b0cd7ee3cb71");
  // The three purpose labels have distinct lengths of 18, 19 and 20, so a change to any label's
  // length fails here.
  EXPECT_EQ(mac_label(MacPurpose::Auth).size(), 18u);
  EXPECT_EQ(mac_label(MacPurpose::Offer).size(), 19u);
  EXPECT_EQ(mac_label(MacPurpose::Answer).size(), 20u);
}

TEST(SessionKey, VerifyAcceptsEitherCaseAndRejectsMalformedTags) {
  SessionKey key = counting_key();
  std::string tag = key.tag(MacPurpose::Auth, kNonce, "");
  std::string upper = tag;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(key.verify(MacPurpose::Auth, kNonce, "", tag));
  EXPECT_TRUE(key.verify(MacPurpose::Auth, kNonce, "", upper));
  std::string flipped = tag;
  // This changes only the final hex digit, so the tag keeps its length and stays valid hex but no
  // longer matches.
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  // These cover an empty tag, tags one or two digits short, tags one or two digits long, one wrong
  // digit and a non-hex prefix.
  for (const std::string& bad : {std::string(), tag.substr(0, 63), tag.substr(0, 62), tag + "00", tag + "0",
                                 flipped, "zz" + tag.substr(2)}) {
    EXPECT_FALSE(key.verify(MacPurpose::Auth, kNonce, "", bad)) << bad;
  }
  // The tag binds purpose, nonce and how the bytes split between the fields.
  EXPECT_FALSE(key.verify(MacPurpose::Offer, kNonce, "", tag));
  EXPECT_FALSE(key.verify(MacPurpose::Auth, kNonce, key.id(), tag));
  // Nonce "ab" with an empty body and nonce "a" with body "b" join to the same bytes, yet they
  // must tag differently.
  EXPECT_NE(key.tag(MacPurpose::Auth, "ab", ""), key.tag(MacPurpose::Auth, "a", "b"));
}

TEST(SessionKey, HexFormsAndDebugForm) {
  SessionKey key = SessionKey::generate();
  EXPECT_NE(key, SessionKey::generate());
  EXPECT_EQ(SessionKey::from_hex("  " + key.to_hex() + "\n"), key);
  std::string upper = key.to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(SessionKey::from_hex(upper), key);
  // 62 and 66 hex digits would give 31 and 33 bytes, which fail on length. An odd count or a
  // non-hex character fails in decoding, with an error that starts with "session key: ".
  EXPECT_EQ(SessionKey::from_hex(std::string(62, 'a')), std::unexpected("session key must be 32 bytes"));
  EXPECT_EQ(SessionKey::from_hex(std::string(66, 'a')), std::unexpected("session key must be 32 bytes"));
  EXPECT_EQ(SessionKey::from_hex(std::string(63, 'a')).error().rfind("session key: ", 0), 0u);
  EXPECT_EQ(SessionKey::from_hex(std::string(63, 'a') + "g").error().rfind("session key: ", 0), 0u);

  EXPECT_EQ(key.debug_string(), "SessionKey(" + key.id() + ")");
  // Formatting through fmt must not show the key's full hex.
  EXPECT_EQ(fmt::format("{}", key).find(key.to_hex()), std::string::npos);
  std::string nonce = new_nonce();
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(nonce, new_nonce());
}

TEST(KeyRegistry, ExpiresOnTheClockReplacesDuplicatesAndRevokes) {
  auto clock = std::make_shared<quillmere_base::ManualClock>();
  // A manual clock is installed, then keys left by other tests are revoked so the size checks
  // start from zero.
  registry::set_clock(clock);
  revoke_session_keys();
  SessionKey a = SessionKey::generate(), b = SessionKey::generate();

  authorize_session_key(a, 10s);
  authorize_session_key(b, 43200s);
  EXPECT_EQ(authorized_key(a.id()), a);
  EXPECT_EQ(authorized_key(b.id()), b);
  authorize_session_key(counting_key(), 10s);
  EXPECT_FALSE(authorized_key("630DCD2966C43366"));  // ids compare exactly
  EXPECT_TRUE(authorized_key("630dcd2966c43366"));

  clock->advance(10s);  // expiry is not later than now: gone, but still held until the next authorisation
  EXPECT_FALSE(authorized_key(a.id()));
  EXPECT_EQ(registry::size(), 3u);
  authorize_session_key(b, 20s);  // drops the expired entry and b's earlier one
  EXPECT_EQ(registry::size(), 1u);
  // b's new expiry is 10 s + 20 s = 30 s on the clock, so b still holds at 29 s and is gone at
  // exactly 30 s.
  clock->advance(19s);
  EXPECT_EQ(authorized_key(b.id()), b);
  clock->advance(1s);
  EXPECT_FALSE(authorized_key(b.id()));

  authorize_session_key(a, 60s);
  revoke_session_keys();
  EXPECT_EQ(registry::size(), 0u);
  EXPECT_FALSE(authorized_key(a.id()));
  registry::set_clock(nullptr);
}
