// Identity pieces that need no service: texts, tokens and their expiry, the
// stores, the device key, the signed text, presence helpers and web sign-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "quillmere_base/clock.hpp"
#include "quillmere_base/hex.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_identity/auth.hpp"
#include "quillmere_identity/mac_sign_in.hpp"
#include "quillmere_identity/sim/simulated_token_storage.hpp"
#include "quillmere_test/process.hpp"
#include "text.hpp"

using namespace quillmere_identity;
using sim::SimulatedTokenStorage;
using Op = SimulatedTokenStorage::Op;

namespace {

// URL-safe base64 without padding, the form the JWT pieces below use.
std::string b64url(std::string_view text) { return text::base64_encode(text::as_bytes(text), text::Base64::UrlSafe, false); }

}  // namespace

// An empty detail still keeps the ": " after the label, as the 500 and sign_in_failed cases show.
TEST(IdentityError, DisplayTextsPutTheStatusInParentheses) {
  EXPECT_EQ(IdentityError::api(401, "expired").to_string(), "API error (401): expired");
  EXPECT_EQ(IdentityError::api(500, "").to_string(), "API error (500): ");
  EXPECT_EQ(IdentityError::http("timed out").to_string(), "HTTP error: timed out");
  EXPECT_EQ(IdentityError::not_logged_in().to_string(), "not logged in");
  EXPECT_EQ(IdentityError::token_store("x").to_string(), "token storage error: x");
  EXPECT_EQ(IdentityError::session_request_failed("local device not registered").to_string(),
            "session request failed: local device not registered");
  EXPECT_EQ(IdentityError::websocket("x").to_string(), "WebSocket error: x");
  EXPECT_EQ(IdentityError::sign_in_cancelled().to_string(), "sign-in cancelled");
  EXPECT_EQ(IdentityError::sign_in_failed("").to_string(), "sign-in failed: ");
}

// A token counts as expired once exp <= now + 60. With now = 1700000000, exp 1700000061 is 61 s
// ahead and still valid, while 1700000060 is exactly 60 s ahead and expired. Any exp that is not
// an integer in range counts as expired: floats, even 1700000061.0, strings, a value beyond int64,
// a missing member or text that is not JSON.
TEST(Jwt, ExpiresSixtySecondsBeforeExpAndWhenExpIsNoInteger) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::string payload;
    bool expired;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"exp":1700000061})", false},
           {R"({"exp":1700000060})", true},
           {R"({"exp":1.7e9})", true},
           {R"({"exp":1700000061.0})", true},
           {R"({"exp":"1700000061"})", true},
           {R"({"exp":18446744073709551615})", true},
           {R"({"sub":"x"})", true},
           {"not json", true},
           {R"({"exp":-9223372036854775808})", true},
       }) {
    // The current time is passed in, so the result does not depend on the clock.
    EXPECT_EQ(auth::jwt_exp_passed(c.payload, now), c.expired) << c.payload;
  }
}

TEST(Jwt, StoredTokenIsUsedOnlyWhileValidAndReadableInEitherBase64Form) {
  auto store = std::make_shared<SimulatedTokenStorage>();
  auto clock = std::make_shared<quillmere_base::ManualClock>();
  clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  // The session reads its wall time from the ManualClock fixed at 1'700'000'000, so the same
  // 60-second margin decides validity through valid_access_token.
  auth::AuthSession session("http://127.0.0.1:1", store, {}, clock);
  const std::string header = b64url(R"({"alg":"none"})");
  // A payload whose length needs padding: decoded only by the second attempt.
  const std::string padded_payload = text::base64_encode(text::as_bytes(R"({"exp": 1700000100})"), text::Base64::UrlSafe, true);
  // Guards the case below: without a trailing "=" it would not exercise the padded form at all.
  ASSERT_TRUE(padded_payload.ends_with("="));
  struct Case {
    std::string token;
    bool valid;
  };
  // A token without a signature piece is still used. No dots at all, or a payload that does not
  // decode ("%%%"), gives no token rather than an error.
  for (const auto& c : std::vector<Case>{
           {header + "." + b64url(R"({"exp":1700000061})") + ".sig", true},
           {header + "." + b64url(R"({"exp":1700000060})") + ".sig", false},
           {header + "." + b64url(R"({"exp":1700000100})"), true},  // no signature piece
           {header + "." + padded_payload + ".sig", true},
           {"no-dots-at-all", false},
           {header + ".%%%.sig", false},
       }) {
    // Every case overwrites the same access_token key, so the session sees only the current case's
    // token.
    ASSERT_TRUE(store->set("access_token", c.token));
    auto valid = session.valid_access_token();
    // The outer result reports whether the store could be read. The inner optional says whether
    // the token is usable.
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->has_value(), c.valid) << c.token;
    if (c.valid) {
      // A usable token comes back exactly as stored.
      EXPECT_EQ(**valid, c.token);
    }
  }
}

// Members may come in any order and unknown ones such as "x" are ignored. An explicit null email
// counts as absent.
TEST(TokenResponse, DecodesStrictlyByMemberName) {
  auto ok = auth::decode_token_response(R"({"refresh_token":"r","access_token":"a","expires_in":3600,"x":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token, "a");
  EXPECT_EQ(ok->refresh_token, "r");
  EXPECT_EQ(ok->expires_in, 3600u);
  EXPECT_FALSE(ok->email);
  EXPECT_FALSE(auth::decode_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":1,"email":null})")->email);
  // Rejected: a missing refresh_token, a repeated member, a negative or fractional expires_in, a
  // non-string email, a non-object, and truncated JSON.
  for (const char* bad : {R"({"access_token":"a","expires_in":1})",
                          R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_in":1})",
                          R"({"access_token":"a","refresh_token":"r","expires_in":-1})",
                          R"({"access_token":"a","refresh_token":"r","expires_in":1.5})",
                          R"({"access_token":"a","refresh_token":"r","expires_in":1,"email":5})", R"([1,2])", "{"}) {
    EXPECT_FALSE(auth::decode_token_response(bad)) << bad;
  }
  // The fault never quotes the answer, which carries tokens.
  auto broken = auth::decode_token_response(R"({"access_token":"secret-token-value)");
  ASSERT_FALSE(broken);
  // The error text must not carry any piece of the input.
  EXPECT_EQ(broken.error().find("secret"), std::string::npos) << broken.error();
}

// A ticket is either an object, in any member order and with extras allowed, or an array of
// exactly pair_id, code and expires_in in that order.
TEST(PairTicket, EachMemberOnceWithItsTypeOrTheThreeValuesInOrder) {
  const auth::PairTicket expected{"p-1", "123456", 600};
  EXPECT_EQ(auth::decode_pair_ticket(R"({"code":"123456","expires_in":600,"pair_id":"p-1","x":[1]})"), expected);
  EXPECT_EQ(auth::decode_pair_ticket(R"(["p-1","123456",600])"), expected);
  struct Case {
    const char* body;
    const char* fault;
  };
  // Object faults name the member concerned. Any array of the wrong length or element types gets
  // the one general message.
  const Case cases[] = {
      {R"({"pair_id":"p-1","pair_id":"p-2","code":"1","expires_in":1})", "duplicate field \"pair_id\""},
      {R"({"pair_id":"p-1","expires_in":1})", "missing field \"code\""},
      {R"({"pair_id":"p-1","code":1,"expires_in":1})", "invalid type for \"code\": expected a string"},
      {R"({"pair_id":"p-1","code":"1","expires_in":-1})",
       "invalid type for \"expires_in\": expected an unsigned integer"},
      {R"(["p-1","123456"])", "expected [pair_id, code, expires_in]"},
      {R"(["p-1",123456,600])", "expected [pair_id, code, expires_in]"},
      {R"("p-1")", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    auto decoded = auth::decode_pair_ticket(c.body);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error(), c.fault) << c.body;
  }
}

// set writes through to the keychain and fills the cache, so the later get costs the keychain no
// read (gets == 0).
TEST(CachingStore, ServesFromMemoryAndNeverCachesAbsentValues) {
  auto keychain = std::make_shared<SimulatedTokenStorage>();
  auto cache = token_store::CachingTokenStorage::wrap(keychain);
  ASSERT_TRUE(cache->set("email", "a@b.c"));
  EXPECT_EQ(cache->get("email")->value(), "a@b.c");
  EXPECT_EQ(keychain->gets("email"), 0);

  // Absent values are not cached: two lookups of refresh_token mean two keychain reads.
  EXPECT_FALSE(cache->get("refresh_token")->has_value());
  EXPECT_FALSE(cache->get("refresh_token")->has_value());
  EXPECT_EQ(keychain->gets("refresh_token"), 2);

  // A keychain read failure comes back as a token_store error, not as an absent value.
  keychain->fail(Op::Get, "device_id");
  EXPECT_EQ(cache->get("device_id").error().to_string(), "token storage error: simulated keychain failure");
  // The injected failure is only on Get, so clearing still succeeds.
  EXPECT_TRUE(cache->clear_all());
}

// clear_all removes keys one by one and stops at the first failure. The cache is emptied anyway,
// so the removed refresh token is not served from memory afterwards.
TEST(CachingStore, FailedClearStillEmptiesTheCacheSoSignedOutStaysSignedOut) {
  auto keychain = std::make_shared<SimulatedTokenStorage>();
  auto cache = token_store::CachingTokenStorage::wrap(keychain);
  for (auto key : token_store::kKeys) ASSERT_TRUE(cache->set(key, "v"));
  // The failure is injected on email, which comes after both tokens in the removal order.
  keychain->fail(Op::Remove, "email");  // access and refresh token are gone by then
  EXPECT_FALSE(cache->clear_all());
  keychain->heal();
  EXPECT_FALSE(cache->get("refresh_token")->has_value());
  // device_id comes after email in that order, so it was never removed and is read back from the
  // keychain.
  EXPECT_EQ(cache->get("device_id")->value(), "v");  // really still in the keychain
}

// persist_tokens takes the token response, then the email and the coordinator URL.
TEST(TokenPersist, APairIsNeverStoredHalfNewHalfOld) {
  auto store = std::make_shared<SimulatedTokenStorage>();
  auth::AuthSession session("http://127.0.0.1:1", store);
  ASSERT_TRUE(session.persist_tokens({"old-access", "old-refresh", 1, {}}, "a@b.c", "u"));

  // With the access token write failing, the new refresh token is already stored. The old access
  // token is removed, not left beside it.
  store->fail(Op::Set, "access_token");
  auto failed = session.persist_tokens({"new-access", "new-refresh", 1, {}}, "a@b.c", "u");
  ASSERT_FALSE(failed);
  auto values = store->values();
  EXPECT_EQ(values["refresh_token"], "new-refresh");
  EXPECT_FALSE(values.contains("access_token"));  // the old one would pair with a void refresh token

  store->heal();
  store->fail(Op::Set, "refresh_token");
  // With the refresh token write failing, the stored refresh token stays "new-refresh" and no
  // access token exists.
  EXPECT_FALSE(session.persist_tokens({"newer-access", "newer-refresh", 1, {}}, "a@b.c", "u"));
  EXPECT_EQ(store->values()["refresh_token"], "new-refresh");
  EXPECT_FALSE(store->values().contains("access_token"));

  store->heal();
  // The email is trimmed of a leading no-break space and space and of the trailing newline, with
  // its case kept. The third argument is stored as coordinator_url.
  ASSERT_TRUE(session.persist_tokens({"a", "r", 1, {}}, "\u00a0 X@Y.z\n", "https://c.example"));
  EXPECT_EQ(store->values()["email"], "X@Y.z");
  EXPECT_EQ(store->values()["coordinator_url"], "https://c.example");
}

// Members initialise in declaration order: dir before path before file, so the store is built on a
// path inside the temporary folder. The "quillmere" folder exists only once write() or the store
// creates it.
class LegacyFile : public ::testing::Test {
 protected:
  quillmere_test::TempDir dir;
  std::filesystem::path path = dir.path() / "quillmere" / "tokens.json";
  token_store::FileTokenStorage file{path};
  std::shared_ptr<SimulatedTokenStorage> keychain = std::make_shared<SimulatedTokenStorage>();

  void write(const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
};

// Migration copies the file's keys into the keychain, keeps keys only the keychain had
// (coordinator_url), returns true and deletes the file.
TEST_F(LegacyFile, ValuesAreCopiedReadBackAndTheFileDeleted) {
  write(R"({"email":"a@b.c","device_id":"11111111-1111-4111-8111-111111111111"})");
  ASSERT_TRUE(keychain->set("coordinator_url", "kept"));
  auto migrated = token_store::migrate_file_store(file, *keychain);
  ASSERT_TRUE(migrated);
  EXPECT_TRUE(*migrated);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(keychain->values(), (std::map<std::string, std::string>{{"coordinator_url", "kept"},
                                                                   {"device_id", "11111111-1111-4111-8111-111111111111"},
                                                                   {"email", "a@b.c"}}));
}

// A keychain that already holds a refresh token wins over the file. Empty or whitespace-only files
// have nothing to copy. In every case nothing is written and the file is deleted.
TEST_F(LegacyFile, KeychainWithRefreshTokenWinsAndEmptyFilesAreJustDeleted) {
  for (const char* content : {R"({"refresh_token":"file"})", "", "  \n\t"}) {
    SCOPED_TRACE(content);
    write(content);
    // A fresh keychain per content, so the refresh token is present only for the JSON case.
    keychain = std::make_shared<SimulatedTokenStorage>();
    if (*content == '{') {
      ASSERT_TRUE(keychain->set("refresh_token", "keychain"));
    }
    const int writes = keychain->writes();
    auto migrated = token_store::migrate_file_store(file, *keychain);
    ASSERT_TRUE(migrated);
    // For the JSON case the result must be false, meaning nothing was migrated.
    EXPECT_FALSE(*migrated && *content == '{');
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(keychain->writes(), writes);
  }
}

// A file that fails to parse leaves the store usable. The file is kept, and exactly one record is
// logged under the token_store target.
TEST_F(LegacyFile, BrokenFileIsKeptAndTheFailureLogged) {
  write("{");
  quillmere_base::log::Capture capture;
  auto store = token_store::app_token_storage(keychain, &file);
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].target, "quillmere_identity::token_store");
  EXPECT_TRUE(capture.records()[0].message.starts_with("token migration from tokens.json failed: token storage error: "))
      << capture.records()[0].message;

  write(R"({"email":"a@b.c"})");
  // A keychain read failure on email after copying makes the migration fail, and the file is kept.
  keychain->fail(Op::Get, "email");
  auto mismatch = token_store::migrate_file_store(file, *keychain);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(std::filesystem::exists(path));
}

// set works even though the quillmere folder was never created here. The file is mode 0600,
// removing an absent key succeeds, and clear_all leaves an empty object rather than deleting the
// file.
TEST_F(LegacyFile, FileStoreWritesAnOwnerOnlyObject) {
  ASSERT_TRUE(file.set("email", "a@b.c"));
  ASSERT_TRUE(file.remove("absent"));
  EXPECT_EQ(file.get("email")->value(), "a@b.c");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(file.clear_all());
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
}

// A file others could read is never written into: the new contents go to a
// file that is private from its creation and replaces the old one whole.
TEST_F(LegacyFile, FileStoreReplacesAReadableFileInsteadOfWritingIntoIt) {
  write(R"({"email":"old@b.c"})");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(file.set("refresh_token", "r"));
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new inode shows the file was replaced, not rewritten in place. The replacement is 0600 yet
  // still holds the old email.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(file.get("email")->value(), "old@b.c");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // The folder holds only tokens.json afterwards.
  EXPECT_EQ(names, std::vector<std::string>{"tokens.json"});  // no temp file left behind
}

TEST(DeviceKey, MatchesTheRfc8032VectorAndLoadsOnlyThirtyTwoBytes) {
  // RFC 8032, section 7.1, test 1.
  const std::string seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  text::Bytes seed;
  // Parses the 64 hex digits two at a time into the 32-byte seed.
  for (std::size_t i = 0; i < 64; i += 2) seed.push_back(static_cast<std::uint8_t>(std::stoi(seed_hex.substr(i, 2), nullptr, 16)));
  const std::string stored = text::base64_encode(seed, text::Base64::Standard, true);
  // The stored form is padded standard base64. Surrounding whitespace and line breaks are
  // tolerated.
  auto key = crypto::DeviceKeypair::from_stored(" \n" + stored + "\r\n");
  ASSERT_TRUE(key) << key.error();
  auto public_key = text::base64_decode(key->public_key_base64(), text::Base64::Standard, true);
  EXPECT_EQ(quillmere_base::hex::lower(*public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Signs the empty message.
  auto signature = text::base64_decode(key->sign_base64(std::string_view()), text::Base64::Standard, true);
  EXPECT_EQ(quillmere_base::hex::lower(*signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  // The private key text comes back without the whitespace it was loaded with.
  EXPECT_EQ(key->private_key_base64(), stored);
  // A 64-byte signature in padded standard base64 is 88 characters.
  EXPECT_EQ(key->sign_base64("x").size(), 88u);

  // Valid base64 of the wrong length gets the exact length message.
  EXPECT_EQ(crypto::DeviceKeypair::from_stored(text::base64_encode(text::Bytes(31), text::Base64::Standard, true)).error(),
            "device key must be 32 bytes");
  EXPECT_EQ(crypto::DeviceKeypair::from_stored(text::base64_encode(text::Bytes(33), text::Base64::Standard, true)).error(),
            "device key must be 32 bytes");
  // Malformed text, including the unpadded 43-character form of 32 bytes, is rejected.
  for (const char* bad : {"not base64!", "AAA", "AB==", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    EXPECT_FALSE(crypto::DeviceKeypair::from_stored(bad)) << bad;
  }
}

TEST(DeviceKey, DiagnosticTextShowsThePublicKeyOnly) {
  const auto key = crypto::DeviceKeypair::generate();
  // The diagnostic text names the public key and elides the rest, so the private key never appears
  // in it.
  EXPECT_EQ(key.debug_string(), "DeviceKeypair { public_key: \"" + key.public_key_base64() + "\", .. }");
  EXPECT_EQ(key.debug_string().find(key.private_key_base64()), std::string::npos);
  // 44 characters is padded base64 of 32 bytes. Two generated keys differ.
  EXPECT_EQ(key.private_key_base64().size(), 44u);
  EXPECT_NE(crypto::DeviceKeypair::generate().private_key_base64(), key.private_key_base64());
}

// The fields are joined by "\n" with no trailing line feed. The UUID is written in lower case and
// the flag as true/false. Empty fields become empty lines, so the false case ends in three line
// feeds.
TEST(SessionAnswer, SignedTextHasSixLinesAndNoFinalLineFeed) {
  const auto id = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  EXPECT_EQ(crypto::session_respond_message(id, true, "192.168.1.5:9847", "192.168.1.5:9848", "ab12"),
            "quillmere-session-respond-v1\naaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\ntrue\n192.168.1.5:9847\n"
            "192.168.1.5:9848\nab12");
  EXPECT_EQ(crypto::session_respond_message(id, false, {}, {}, {}),
            "quillmere-session-respond-v1\naaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\nfalse\n\n\n");
}

// Upper case, no hyphens, braces and the urn:uuid: prefix are all accepted, and each is written
// back in one lower-case hyphenated form. An empty string, 35 hex digits or a wrong separator
// fail.
TEST(Uuid, AcceptsTheStandardFormsAndWritesLowerCaseHyphenated) {
  for (const char* text : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "6ba7b8109dad11d180b400c04fd430c8",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  }
  for (const char* bad : {"", "not-a-uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Presence, AcknowledgementIsAnObjectWhoseTypeIsTheStringAck) {
  // The type must be exactly the lower-case string "ack" inside an object. Extra members such as
  // seq are allowed.
  for (const char* yes : {R"({"type":"ack"})", R"({"type":"ack","seq":3})"}) EXPECT_TRUE(session_request::is_presence_ack(yes));
  for (const char* no : {R"({"type":"ACK"})", R"({"type":["ack"]})", R"(["ack"])", R"("ack")", "ack", R"({})"}) {
    EXPECT_FALSE(session_request::is_presence_ack(no)) << no;
  }
  EXPECT_EQ(session_request::urlencoding_encode("aZ09-_.~"), "aZ09-_.~");
  // Only letters, digits and "-_.~" pass through. Every other UTF-8 byte becomes %XX in upper-case
  // hex, and a space becomes %20, not "+".
  EXPECT_EQ(session_request::urlencoding_encode("a+b/c=d é"), "a%2Bb%2Fc%3Dd%20%C3%A9");
}

TEST(Client, TrailingSlashesGoAndOnlyTheLeadingSchemeTurnsIntoWebSocket) {
  // All trailing slashes go, so "///" leaves an empty base.
  EXPECT_EQ(client::CoordinatorClient("https://c.example///").base_url(), "https://c.example");
  EXPECT_EQ(client::CoordinatorClient("///").base_url(), "");
  EXPECT_EQ(client::CoordinatorClient("https://c.example/").ws_url("/presence"), "wss://c.example/presence");
  EXPECT_EQ(client::CoordinatorClient("http://127.0.0.1:8080").ws_url("/signal"), "ws://127.0.0.1:8080/signal");
  EXPECT_EQ(client::CoordinatorClient("https://c.example/r/http://x").ws_url("/p"), "wss://c.example/r/http://x/p");
}

TEST(AppleNonce, RawIsRandomHexAndHashedIsTheSha256OfItsText) {
  const auto a = auth::AppleNonce::generate();
  const auto b = auth::AppleNonce::generate();
  EXPECT_NE(a.raw, b.raw);
  // Both texts are 64 lower-case hex characters.
  for (const auto& text : {a.raw, a.hashed}) {
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The hash covers the raw hex text itself, not the bytes it spells.
  EXPECT_EQ(a.hashed, quillmere_base::hex::lower(text::sha256(a.raw)));
}

TEST(WebSignIn, ChallengeIsTheRfc7636TransformOfTheVerifierText) {
  // RFC 7636, appendix B.
  EXPECT_EQ(mac_sign_in::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto start = mac_sign_in::WebSignIn::apple("https://c.example/base//", mac_sign_in::kRedirectUri);
  ASSERT_TRUE(start);
  // The verifier is 43 characters from the URL-safe base64 alphabet.
  EXPECT_EQ(start->code_verifier.size(), 43u);
  EXPECT_EQ(start->code_verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Trailing slashes on the base are dropped before the path is appended. The redirect URI is
  // percent-encoded, and the challenge comes from this call's own verifier.
  EXPECT_EQ(start->url, "https://c.example/base/auth/apple/web/start?redirect_uri=quillmere-host%3A%2F%2Fauth"
                        "&code_challenge=" + mac_sign_in::code_challenge(start->code_verifier) +
                        "&code_challenge_method=S256");
  // Each call makes a new verifier.
  EXPECT_NE(mac_sign_in::WebSignIn::apple("https://c.example", "x")->code_verifier, start->code_verifier);

  auto google = mac_sign_in::WebSignIn::google("https://c.example", "my app://back");
  ASSERT_TRUE(google);
  // In the query the space in the redirect URI becomes "+", while ":" and "/" are percent-encoded.
  EXPECT_TRUE(google->url.starts_with("https://c.example/auth/google/web/start?redirect_uri=my+app%3A%2F%2Fback&"));

  // An empty string, text that is no URL, or a host without a scheme fails with the coordinator
  // URL prefix.
  for (const char* bad : {"", "not a url", "c.example"}) {
    auto failed = mac_sign_in::WebSignIn::apple(bad, mac_sign_in::kRedirectUri);
    ASSERT_FALSE(failed) << bad;
    EXPECT_TRUE(failed.error().to_string().starts_with("sign-in failed: coordinator URL: ")) << failed.error().to_string();
  }
}

TEST(WebSignIn, CallbackParametersAreFormDecodedAndTheFirstOneWins) {
  using mac_sign_in::callback_param;
  // The parameter of a callback URL that parses (the test fails when it does not).
  auto param = [](std::string_view url, std::string_view name) {
    auto found = callback_param(url, name);
    EXPECT_TRUE(found) << url;
    return found.value_or(std::nullopt);
  };
  // The outer result fails only for a URL that does not parse. The inner optional is empty when
  // the parameter is missing. Values are form-decoded ("+" to space, %2B to "+"), and the first of
  // repeated names wins.
  EXPECT_EQ(param("quillmere-host://auth?code=a%2Bb+c&code=second", "code"), "a+b c");
  // A parameter with an empty value is "", not absent.
  EXPECT_EQ(param("quillmere-host://auth?error=", "error"), "");
  // The fragment is not searched, and names match case-sensitively.
  EXPECT_EQ(param("quillmere-host://auth#code=x", "code"), std::nullopt);
  EXPECT_EQ(param("quillmere-host://auth?Code=x", "code"), std::nullopt);
  EXPECT_FALSE(callback_param("no scheme", "code"));
}
