// The identity library against the fake coordinator, with the simulated
// keychain: request conventions, the single-flight refresh, TLS, registration,
// the signed session answer, TURN credentials and presence. Every test ends
// with a sweep of the log lines and error texts it saw for the tokens, codes
// and keys involved.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "fake_coordinator/identity_api.hpp"
#include "fake_coordinator/server.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_identity/auth.hpp"
#include "quillmere_identity/sim/simulated_token_storage.hpp"
#include "support.hpp"

using namespace quillmere_identity;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fc = fake_coordinator;
using identity_test::run;
using json = nlohmann::json;

namespace {

class Coordinator : public ::testing::Test {
 protected:
  // The tls flag is passed to the fake server; the TLS subclass below passes true.
  explicit Coordinator(bool tls = false) : server({.tls = tls}), api(server) {}

  void SetUp() override {
    server.start();
    // With TLS, SSL_CERT_FILE points at the fake's CA file, and it is set before any session is
    // made.
    if (server.ca()) ::setenv("SSL_CERT_FILE", server.ca()->ca_file().c_str(), 1);
    // The session and the test share the simulated store, so values the test sets are what the
    // session reads.
    session.emplace(server.base_url(), store);
  }

  void TearDown() override {
    // No token, code or key may reach a log line or an error text.
    std::vector<std::string> secrets = api.secrets();
    for (const auto& [key, value] : store->values()) {
      if (key == "access_token" || key == "refresh_token" || key == "device_private_key") secrets.push_back(value);
    }
    for (const auto& secret : secrets) {
      // Only texts recorded through error_of are swept, so tests pass the errors they check
      // through it.
      for (const auto& record : capture.records()) EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
      for (const auto& text : errors) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }

  // Records an error's text for the sweep and returns it.
  template <class T>
  std::string error_of(const Result<T>& result) {
    // Success records nothing, so the sweep sees only real error texts.
    if (result) return "<success>";
    errors.push_back(result.error().to_string());
    return errors.back();
  }

  void sign_in() {
    // Tokens come straight from the fake into the store, skipping the login exchange so a test
    // starts signed in.
    auto tokens = api.issue_tokens();
    ASSERT_TRUE(store->set("access_token", tokens.access_token));
    ASSERT_TRUE(store->set("refresh_token", tokens.refresh_token));
  }

  // Keeps the server's recorded requests with exactly this method and path, in the order received.
  std::vector<fc::Request> requests(const std::string& method, const std::string& path) const {
    std::vector<fc::Request> out;
    for (auto& request : server.requests()) {
      if (request.method == method && request.path == path) out.push_back(request);
    }
    return out;
  }

  fc::Server server;
  fc::IdentityApi api;
  // Shared with the session; its values() is what tests inspect and what the sweep reads.
  std::shared_ptr<sim::SimulatedTokenStorage> store = std::make_shared<sim::SimulatedTokenStorage>();
  std::optional<auth::AuthSession> session;
  quillmere_base::log::Capture capture;
  std::vector<std::string> errors;
};

}  // namespace

TEST_F(Coordinator, TenConcurrentCallersWithAnExpiredTokenShareOneRefresh) {
  // A negative lifetime makes the stored pair expired on arrival, so the first access_token call
  // must refresh; the longer lifetime applies to the pair the refresh issues.
  api.set_token_lifetime(-120s);
  sign_in();
  api.set_token_lifetime(3600s);
  const std::string old_refresh = store->values()["refresh_token"];

  // The ten calls run at once through the && operator, which awaits both groups of five together;
  // each call records its token or its error text.
  auto tokens = run(
      [](auth::AuthSession s) -> asio::awaitable<std::vector<std::string>> {
        using namespace asio::experimental::awaitable_operators;
        std::vector<std::string> got(10);
        auto call = [&](int i) -> asio::awaitable<void> {
          auto token = co_await s.access_token();
          got[i] = token ? *token : token.error().to_string();
        };
        co_await ((call(0) && call(1) && call(2) && call(3) && call(4)) &&
                  (call(5) && call(6) && call(7) && call(8) && call(9)));
        co_return got;
      }(*session),
      4);
  // One refresh for ten callers: all of them end with the same fresh token.
  EXPECT_EQ(requests("POST", "/auth/refresh").size(), 1u);
  const std::string fresh = store->values()["access_token"];
  for (const auto& token : tokens) EXPECT_EQ(token, fresh);
  // The refresh body carries the old refresh token, and the store ends with a new one.
  const std::string expected_body = json{{"refresh_token", old_refresh}}.dump();
  EXPECT_EQ(requests("POST", "/auth/refresh")[0].body, expected_body);
  EXPECT_NE(store->values()["refresh_token"], old_refresh);
}

TEST_F(Coordinator, RefusedRefreshReadsApiError401AndChangesNothing) {
  api.set_token_lifetime(-120s);
  sign_in();
  // The fake refuses this refresh token with 401.
  ASSERT_TRUE(store->set("refresh_token", "rt-revoked"));
  const auto before = store->values();
  auto token = run(session->access_token());
  // The error text carries the coordinator's status and body as received.
  EXPECT_EQ(error_of(token), R"(API error (401): {"error":"invalid refresh token"})");
  EXPECT_TRUE(token.error().is_api_status(401));
  // A refused refresh leaves every stored value as it was.
  EXPECT_EQ(store->values(), before);

  ASSERT_TRUE(store->remove("refresh_token"));
  // Without a refresh token the call fails locally, so the refresh count below stays at one.
  EXPECT_EQ(error_of(run(session->access_token())), "not logged in");
  EXPECT_EQ(requests("POST", "/auth/refresh").size(), 1u);
}

TEST_F(Coordinator, RefreshKeepsTheNewPairWhenTheStoredEmailCannotBeRead) {
  api.set_token_lifetime(-120s);
  sign_in();
  api.set_token_lifetime(3600s);
  ASSERT_TRUE(store->set("email", "kept@example.com"));
  // Only reads of the email key fail; the refresh and the token writes still work.
  store->fail(sim::SimulatedTokenStorage::Op::Get, "email");
  auto token = run(session->access_token());
  ASSERT_TRUE(token) << error_of(token);
  // heal lifts the failure so the test can read back the values.
  store->heal();
  EXPECT_EQ(store->values()["access_token"], *token);
  // The email is neither lost nor rewritten, and the failed read becomes a logged warning.
  EXPECT_EQ(store->values()["email"], "kept@example.com");
  EXPECT_TRUE(capture.contains("could not read the stored e-mail after a token refresh"));
}

TEST_F(Coordinator, EmailSignInSendsTheFoldedAddressAndStoresItAsWritten) {
  // The spaces and the tab are trimmed. The request gets the address lower-cased, non-ASCII
  // letters included, while the store keeps the trimmed address in its original case.
  auto signed_in = run(session->login("  MiXed.Ünïcode@Example.COM \t"));
  ASSERT_TRUE(signed_in) << error_of(signed_in);
  EXPECT_EQ(requests("POST", "/auth/login").at(0).body, R"({"email":"mixed.ünïcode@example.com"})");
  EXPECT_EQ(requests("POST", "/auth/login").at(0).header("content-type"), "application/json");
  EXPECT_EQ(requests("POST", "/auth/login").at(0).header("user-agent"), "quillmere-identity/0.1");
  // A sign-in request carries no bearer token.
  EXPECT_EQ(requests("POST", "/auth/login").at(0).header("authorization"), "");
  EXPECT_EQ(store->values()["email"], "MiXed.Ünïcode@Example.COM");
  EXPECT_EQ(store->values()["coordinator_url"], server.base_url());
  EXPECT_TRUE(session->is_logged_in());

  // An answer holding only an access token fails decoding and is reported as an HTTP error about a
  // missing field.
  server.script("POST", "/auth/login", {.status = 200, .body = R"({"access_token":"a"})"});
  EXPECT_TRUE(error_of(run(session->login("x@y.z"))).starts_with("HTTP error: error decoding response body: missing field"));
}

// Tokens that could not be kept would spend the sign-in and leave the host
// signed out: a store that cannot write is reported before anything is asked.
TEST_F(Coordinator, SignInWithAStoreThatCannotWriteAsksTheCoordinatorNothing) {
  // Only writes of access_token fail, which is enough for both sign-in paths to give up before
  // sending anything.
  store->fail(sim::SimulatedTokenStorage::Op::Set, "access_token");
  EXPECT_EQ(error_of(run(session->login("a@b.c"))), "token storage error: simulated keychain failure");
  EXPECT_EQ(error_of(run(session->token_request("/auth/apple", {{"identity_token", "t"}, {"nonce", "n"}}))),
            "token storage error: simulated keychain failure");
  // Neither the e-mail path nor the Apple path reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Coordinator, PlainHttpGoesOnlyToLoopbackAndTimeOutsAreHttpErrors) {
  // An address that is not loopback over plain http is refused before any connection.
  auth::AuthSession remote("http://192.0.2.1:8080", store);
  auto refused = run(remote.login("a@b.c"));
  EXPECT_EQ(error_of(refused),
            "HTTP error: refusing plain http:// or ws:// to a coordinator that is not on this machine; use https://");

  // The 2 s delay outlasts the 200 ms total timeout of the second session below.
  server.script("POST", "/auth/login", {.delay = 2s});
  auth::AuthSession hasty(server.base_url(), store, {.total_timeout = 200ms});
  EXPECT_EQ(error_of(run(hasty.login("a@b.c"))), "HTTP error: request timed out");

  // A dropped connection surfaces as an HTTP error; only the prefix is checked.
  server.script("POST", "/auth/login", {.drop = true});
  EXPECT_TRUE(error_of(run(session->login("a@b.c"))).starts_with("HTTP error: ")) << errors.back();
}

// Requests reuse one kept-alive connection; one the server closed is replaced
// once, and only once; a connection never outlives the context it was opened on.
void requests_keep_their_connection_alive(fc::Server& server, const auth::AuthSession& session) {
  // Every /ping answers 200, and the server tags each request with the id of its connection.
  server.route("GET", "/ping", [](const fc::Request&) { return fc::Response{200, "{}"}; });
  auto connections = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& request : server.requests()) {
      if (request.path == "/ping") out.push_back(request.connection);
    }
    return out;
  };
  auto outcomes = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    auto ping = [&]() -> asio::awaitable<void> {
      auto answer = co_await session.client().send(client::Method::Get, "/ping");
      texts.push_back(answer ? std::to_string(answer->status) : answer.error().to_string());
    };
    co_await ping();
    co_await ping();
    server.script("GET", "/ping", {.drop = true});
    co_await ping();  // dropped on the kept connection, answered on a new one
    server.script("GET", "/ping", {.drop = true}, 2);
    co_await ping();  // dropped on the kept one and again on the new one: no third try
    co_return texts;
  }());
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0], "200");
  EXPECT_EQ(outcomes[1], "200");
  EXPECT_EQ(outcomes[2], "200");
  EXPECT_TRUE(outcomes[3].starts_with("HTTP error: ")) << outcomes[3];
  const auto seen = connections();
  // Six requests for four pings: the third and fourth pings each retried once on a fresh
  // connection.
  ASSERT_EQ(seen.size(), 6u);
  // Trace: requests 0, 1 and 2 share the first connection; 3 is the retry on a second one; 4
  // reuses that and is dropped; 5 is the retry on a third connection, also dropped, so the call
  // fails.
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
  EXPECT_NE(seen[3], seen[2]);
  EXPECT_EQ(seen[4], seen[3]);
  EXPECT_NE(seen[5], seen[4]);

  // The connection kept at the end of that context closed with it.
  auto again = run(session.client().send(client::Method::Get, "/ping"));
  ASSERT_TRUE(again) << again.error().to_string();
  // A new run opens a seventh connection instead of reusing the last one from the finished
  // context.
  EXPECT_EQ(connections().size(), 7u);
  EXPECT_NE(connections().back(), seen[5]);
}

class CoordinatorOverTls : public Coordinator {
 protected:
  // The same fixture, with the fake serving TLS and SSL_CERT_FILE set to its CA.
  CoordinatorOverTls() : Coordinator(true) {}
};

// The connection checks run once over plain http and once over TLS.
TEST_F(Coordinator, RequestsShareAKeptAliveConnection) { requests_keep_their_connection_alive(server, *session); }

TEST_F(CoordinatorOverTls, RequestsShareAKeptAliveConnection) {
  requests_keep_their_connection_alive(server, *session);
}

TEST_F(CoordinatorOverTls, HttpsPassesWithTheTestCaAndFailsWithoutIt) {
  auto signed_in = run(session->login("a@b.c"));
  ASSERT_TRUE(signed_in) << error_of(signed_in);

  ::unsetenv("SSL_CERT_FILE");  // the system store knows nothing of the test CA
  // This session is made after the variable is cleared, so the test CA is not among the
  // certificates it trusts.
  auth::AuthSession untrusting(server.base_url(), store);
  auto refused = run(untrusting.login("a@b.c"));
  EXPECT_TRUE(error_of(refused).starts_with("HTTP error: certificate verify failed")) << errors.back();
  // The refused login never reached the route: only the first sign-in is recorded.
  EXPECT_EQ(requests("POST", "/auth/login").size(), 1u);
}

TEST_F(CoordinatorOverTls, PresenceRunsOverWss) {
  sign_in();
  const auto device = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  std::atomic<int> acks = 0;
  auto ended = run([&]() -> asio::awaitable<Result<void>> {
    auto result = co_await session->run_presence_heartbeat(device, [&] {
      // The callback runs on each acknowledgement; the fake closing the session after the second
      // one ends the run without an error.
      if (++acks == 2) api.presence_sessions().back()->close();
    }, {.heartbeat_period = 50ms, .silence_limit = 10s});
    co_return result;
  }());
  EXPECT_TRUE(ended) << error_of(ended);
  EXPECT_EQ(acks, 2);
}

// ---- registration ----

struct RegistrationCase {
  const char* name;
  // Sets up the store, the fake API and the server before registering.
  std::function<void(sim::SimulatedTokenStorage&, fc::IdentityApi&, fc::Server&)> given;
  // Expected counts of GET /devices, POST /devices/register and DELETE requests.
  int gets, posts, deletes;
  const char* error;  // empty: success
  bool new_key;       // a key other than the one stored before
};

// Shows each case by its name field in gtest output.
void PrintTo(const RegistrationCase& c, std::ostream* out) { *out << c.name; }

class Registration : public Coordinator, public ::testing::WithParamInterface<RegistrationCase> {};

const std::string kListedId = "0b0c0d0e-1111-4222-8333-444455556666";
// One key pair made at static start-up, shared by every case as the current stored key.
const std::string kStoredKey = crypto::DeviceKeypair::generate().private_key_base64();
// Its public half, for cases where the fake lists the device under that same key.
const std::string kStoredPublic = crypto::DeviceKeypair::from_stored(kStoredKey)->public_key_base64();

// Stores kStoredKey with the current version tag, so registration treats it as usable.
void current_key(sim::SimulatedTokenStorage& store) {
  ASSERT_TRUE(store.set("device_private_key", kStoredKey));
  ASSERT_TRUE(store.set("device_key_version", "ed25519-v1"));
}

INSTANTIATE_TEST_SUITE_P(
    DecisionTable, Registration,
    ::testing::Values(
        RegistrationCase{"Fresh", [](auto&, auto&, auto&) {}, 0, 1, 0, "", true},
        RegistrationCase{"ListedWithTheSameKey",
                         [](auto& store, auto& api, auto&) {
                           current_key(store);
                           // Stored in upper case while the fake lists lower case: the ids still
                           // match as UUIDs, so no new registration follows.
                           ASSERT_TRUE(store.set("device_id", "0B0C0D0E-1111-4222-8333-444455556666"));
                           api.add_device({kListedId, "Host", "linux", kStoredPublic});
                         },
                         1, 0, 0, "", false},
        RegistrationCase{"ListedWithAnotherKey",
                         [](auto& store, auto& api, auto&) {
                           current_key(store);
                           ASSERT_TRUE(store.set("device_id", kListedId));
                           // Listed under another public key, so the device registers again,
                           // keeping the stored key.
                           api.add_device({kListedId, "Host", "linux", crypto::DeviceKeypair::generate().public_key_base64()});
                         },
                         1, 1, 0, "", false},
        RegistrationCase{"NotListed",
                         [](auto& store, auto&, auto&) {
                           // A stored id missing from the list: one lookup, then a new
                           // registration with the kept key.
                           current_key(store);
                           ASSERT_TRUE(store.set("device_id", kListedId));
                         },
                         1, 1, 0, "", false},
        RegistrationCase{"UnparsableIdWithCurrentKey",
                         [](auto& store, auto&, auto&) {
                           // An id that does not parse skips the lookup and registers again with
                           // the current key.
                           current_key(store);
                           ASSERT_TRUE(store.set("device_id", "not-a-uuid"));
                         },
                         0, 1, 0, "", false},
        RegistrationCase{"LegacyDeviceWhoseRevokeIs404",
                         [](auto& store, auto&, auto& server) {
                           ASSERT_TRUE(store.set("device_id", kListedId));
                           // The tag differs from ed25519-v1 in case, so this counts as a legacy
                           // device: a new key, a new registration and one revoke of the old id.
                           ASSERT_TRUE(store.set("device_key_version", "ED25519-V1"));
                           ASSERT_TRUE(store.set("device_private_key", kStoredKey));
                           // A body that would forge log lines and fill the log.
                           server.script("DELETE", "/devices/" + kListedId,
                                         {.status = 404, .body = "gone\nFAKE entry" + std::string(4000, 'x')});
                         },
                         0, 1, 1, "", true},
        RegistrationCase{"LegacyDeviceWithUnparsableId",
                         [](auto& store, auto&, auto&) { ASSERT_TRUE(store.set("device_id", "zzz")); }, 0, 0, 0,
                         "invalid response: ", false},
        RegistrationCase{"BrokenKey",
                         [](auto& store, auto&, auto&) {
                           // Four base64 characters decode to 3 bytes, so the key is refused
                           // before any request.
                           ASSERT_TRUE(store.set("device_key_version", "ed25519-v1"));
                           ASSERT_TRUE(store.set("device_private_key", "AAAA"));
                         },
                         0, 0, 0, "invalid response: device key must be 32 bytes", false},
        RegistrationCase{"ListElementWithoutOnline",
                         [](auto& store, auto&, auto& server) {
                           current_key(store);
                           ASSERT_TRUE(store.set("device_id", kListedId));
                           // A listed device without the online field fails decoding of the list
                           // after the one GET.
                           server.script("GET", "/devices",
                                         {.body = R"([{"id":")" + kListedId +
                                                  R"(","display_name":"H","platform":"linux","public_key":"k","role":"host"}])"});
                         },
                         1, 0, 0, "HTTP error: error decoding response body: missing field \"online\"", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Registration, FollowsTheDecisionTable) {
  const RegistrationCase& c = GetParam();
  sign_in();
  // Each case's setup runs after sign_in, so it adds to a store that is already signed in.
  c.given(*store, api, server);
  // Snapshot for the failure cases, which must leave the store untouched.
  const auto before = store->values();
  quillmere_base::log::Capture warnings;
  // The name has surrounding spaces and a newline and the role a leading space; the POST body
  // below shows the name trimmed and the role sent as given.
  auto registered = run(session->register_this_device("  My Host \n", device::kThisPlatform, " host"));

  EXPECT_EQ(requests("GET", "/devices").size(), static_cast<std::size_t>(c.gets));
  EXPECT_EQ(requests("POST", "/devices/register").size(), static_cast<std::size_t>(c.posts));
  std::size_t deletes = 0;
  // DELETEs on any path are counted.
  for (const auto& request : server.requests()) deletes += request.method == "DELETE";
  EXPECT_EQ(deletes, static_cast<std::size_t>(c.deletes));
  // An empty error string marks a success case.
  if (*c.error) {
    EXPECT_TRUE(error_of(registered).starts_with(c.error)) << errors.back();
    EXPECT_EQ(store->values(), before);
    return;
  }
  ASSERT_TRUE(registered) << error_of(registered);
  auto values = store->values();
  // Compared as parsed UUIDs, so an id stored in upper case still equals the returned one.
  EXPECT_EQ(Uuid::parse(values["device_id"]), registered->id);  // a listed id stays as it was stored
  EXPECT_EQ(values["device_key_version"], "ed25519-v1");
  // 44 base64 characters encode the 32-byte private key with one padding character.
  EXPECT_EQ(values["device_private_key"].size(), 44u);
  EXPECT_EQ(values["device_private_key"] != kStoredKey, c.new_key);
  const std::string public_key = crypto::DeviceKeypair::from_stored(values["device_private_key"])->public_key_base64();
  if (c.posts > 0) {
    EXPECT_EQ(requests("POST", "/devices/register")[0].body,
              R"({"display_name":"My Host","platform":"linux","public_key":")" + public_key + R"(","role":" host"})");
  }
  if (c.deletes > 0) {
    // The newline in the 404 body shows up escaped in the warning and the 4000-character tail is
    // cut, so no record holds a raw newline or reaches 400 characters.
    EXPECT_TRUE(warnings.contains("could not revoke legacy device " + kListedId + ": API error (404): gone\\nFAKE entry"));
    for (const auto& record : warnings.records()) {
      EXPECT_EQ(record.message.find('\n'), std::string::npos);
      EXPECT_LT(record.message.size(), 400u);
    }
  }
}

TEST_F(Coordinator, ConcurrentRegistrationsMakeOneKeyAndOneDevice) {
  sign_in();
  auto ids = run(
      [](auth::AuthSession s) -> asio::awaitable<std::pair<std::string, std::string>> {
        using namespace asio::experimental::awaitable_operators;
        auto one = [&]() -> asio::awaitable<std::string> {
          // Both calls run at once on one session and must return the same id.
          auto r = co_await s.register_this_device("Host", device::kThisPlatform, "host");
          co_return r ? r->id.to_string() : r.error().to_string();
        };
        auto [a, b] = co_await (one() && one());
        co_return std::pair{a, b};
      }(*session),
      4);
  EXPECT_EQ(ids.first, ids.second);
  // A single registration request and a single device at the fake, despite two callers.
  EXPECT_EQ(requests("POST", "/devices/register").size(), 1u);
  EXPECT_EQ(api.devices().size(), 1u);
}

// ---- session answer and TURN ----

TEST_F(Coordinator, SignedAnswerVerifiesWithTheRegisteredKeyAndATamperedOneDoesNot) {
  sign_in();
  const auto request_id = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  api.expect_answer(request_id.to_string());
  // Before registration there is no device key to sign with, so the answer fails locally.
  EXPECT_EQ(error_of(run(session->respond_session(request_id, false, {}, {}, {}))),
            "session request failed: local device not registered");

  auto registered = run(session->register_this_device("Host", device::kThisPlatform, "host"));
  ASSERT_TRUE(registered) << error_of(registered);
  // Approved with a control address and a session key but no media address; then the same request
  // is denied with none of them.
  auto approved = run(session->respond_session(request_id, true, "192.168.1.5:9847", std::nullopt, "00ff"));
  ASSERT_TRUE(approved) << error_of(approved);
  auto denied = run(session->respond_session(request_id, false, {}, {}, {}));
  ASSERT_TRUE(denied) << error_of(denied);

  const auto answers = api.answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].verified);
  EXPECT_TRUE(answers[1].verified);
  const json body = json::parse(answers[0].body);
  // nlohmann::json keeps object keys sorted, so the expected body lists them alphabetically and
  // can be compared as a whole string; media_addr is sent as null, not left out.
  const std::string expected_body = json({{"approved", true}, {"control_addr", "192.168.1.5:9847"},
                                          {"device_id", registered->id.to_string()}, {"media_addr", nullptr},
                                          {"session_key", "00ff"}, {"signature", body["signature"]}})
                                        .dump();
  EXPECT_EQ(answers[0].body, expected_body);
  EXPECT_TRUE(answers[0].body.starts_with(R"({"approved":true,"control_addr":"192.168.1.5:9847","device_id":")"));
  // 88 characters is the padded base64 of a 64-byte Ed25519 signature.
  EXPECT_EQ(body["signature"].get<std::string>().size(), 88u);
  EXPECT_EQ(json::parse(answers[1].body)["control_addr"], nullptr);

  const std::string public_key = api.devices().at(0).public_key;
  const std::string signature = body["signature"];
  const std::string id = request_id.to_string();
  // Rebuilds the signed message from altered inputs; each change below, and upper-casing the whole
  // text, must make the signature fail.
  auto signed_text = [&](std::string rid, bool ok, std::optional<std::string> control, std::optional<std::string> key) {
    return crypto::session_respond_message(*Uuid::parse(rid), ok, control, std::nullopt, key);
  };
  EXPECT_TRUE(fc::verify_ed25519(public_key, signed_text(id, true, "192.168.1.5:9847", "00ff"), signature));
  EXPECT_FALSE(fc::verify_ed25519(public_key, signed_text(id, false, "192.168.1.5:9847", "00ff"), signature));
  EXPECT_FALSE(fc::verify_ed25519(public_key, signed_text(id, true, "192.168.1.6:9847", "00ff"), signature));
  EXPECT_FALSE(fc::verify_ed25519(public_key, signed_text(id, true, "192.168.1.5:9847", "00fe"), signature));
  std::string upper = signed_text(id, true, "192.168.1.5:9847", "00ff");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(fc::verify_ed25519(public_key, upper, signature));
}

TEST_F(Coordinator, TurnCredentialsFor200And404And500) {
  sign_in();
  api.set_turn(
      R"({"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"turn-credential-5c1e","ttl_secs":600,"extra":1})");
  auto some = run(session->turn_credentials());
  ASSERT_TRUE(some && *some) << error_of(some);
  EXPECT_EQ((*some)->urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ((*some)->ttl_secs, 600u);
  EXPECT_FALSE((*some)->max_bitrate_kbps);

  api.set_turn(R"({"urls":[],"username":"u","credential":"turn-credential-77a0","ttl_secs":1,"max_bitrate_kbps":0})");
  // An explicit 0 stays 0, unlike the absent field above.
  EXPECT_EQ(run(session->turn_credentials())->value().max_bitrate_kbps, 0u);

  // With no TURN set the answer, per the test name a 404, reads as success with no credentials.
  api.set_turn(std::nullopt);
  auto none = run(session->turn_credentials());
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_FALSE(*none);

  server.script("GET", "/turn/credentials", {.status = 500, .body = "down"});
  EXPECT_EQ(error_of(run(session->turn_credentials())), "API error (500): down");
  // A 200 without ttl_secs fails decoding.
  server.script("GET", "/turn/credentials", {.body = R"({"urls":[],"username":"u","credential":"c"})"});
  EXPECT_EQ(error_of(run(session->turn_credentials())),
            "HTTP error: error decoding response body: missing field \"ttl_secs\"");
  // The last request carried the stored access token as a bearer token.
  EXPECT_EQ(requests("GET", "/turn/credentials").back().header("authorization"), "Bearer " + store->values()["access_token"]);
}

// ---- presence, in scaled time (15 s → 100 ms, 45 s → 300 ms) ----

constexpr session_request::PresenceTiming kScaled{.heartbeat_period = 100ms, .silence_limit = 300ms};
// Heartbeats must carry this id in lowercase hyphenated form.
const Uuid kDevice = *Uuid::parse("11111111-1111-4111-8111-111111111111");

TEST_F(Coordinator, PresenceHeartbeatsOnScheduleAndAcknowledgementsKeepItOpen) {
  sign_in();
  std::atomic<int> acks = 0;
  auto ended = run([&]() -> asio::awaitable<Result<void>> {
    co_return co_await session->run_presence_heartbeat(kDevice, [&] {
      // Well past the silence limit: only the acknowledgements kept it open.
      if (++acks == 8) api.presence_sessions().back()->close();
    }, kScaled);
  }());
  EXPECT_TRUE(ended) << error_of(ended);  // a close from the coordinator is a normal end
  const auto beats = api.heartbeats();
  ASSERT_GE(beats.size(), 8u);
  for (const auto& beat : beats) {
    // Every beat is this exact JSON text, keys in this order.
    EXPECT_EQ(beat.text, R"({"device_id":"11111111-1111-4111-8111-111111111111","type":"heartbeat"})");
  }
  // Timers never fire early. The times are when the fake received each beat, and a
  // loaded machine can deliver one beat late and the next on time, so single gaps
  // say nothing; the whole run still spans its periods, less one late first beat.
  const auto periods = static_cast<int>(beats.size() - 1);
  // E.g. 8 beats span 7 periods, 700 ms, so the run must cover at least 640 ms.
  EXPECT_GE(beats.back().at - beats.front().at, periods * kScaled.heartbeat_period - 60ms);
  const auto upgrade = api.presence_sessions().at(0)->request();
  EXPECT_EQ(upgrade.path, "/presence");
  // The access token travels in the upgrade's token query parameter.
  EXPECT_EQ(upgrade.query.at("token"), store->values()["access_token"]);
}

TEST_F(Coordinator, SilentCoordinatorIsDroppedAndTheNextAttemptReconnects) {
  sign_in();
  // The fake stops acknowledging, so the first run must end on the silence limit.
  api.set_presence_ack(false);
  // The background mesh's loop: run, back off 5 s (scaled to 500 ms), run again.
  auto outcome = run([&]() -> asio::awaitable<std::pair<Result<void>, std::size_t>> {
    auto first = co_await session->run_presence_heartbeat(kDevice, {}, kScaled);
    const std::size_t beats = api.heartbeats().size();
    asio::steady_timer backoff(co_await asio::this_coro::executor, 500ms);
    co_await backoff.async_wait(asio::use_awaitable);
    api.set_presence_ack(true);
    int acks = 0;
    // Acknowledgements are back on; the first one closes the session, ending the second run
    // without an error.
    co_await session->run_presence_heartbeat(kDevice, [&] {
      if (++acks == 1) api.presence_sessions().back()->close();
    }, kScaled);
    co_return std::pair{first, beats};
  }());
  // The text states 45s even when the scaled 300 ms limit is in use.
  EXPECT_EQ(error_of(outcome.first), "WebSocket error: no reply from the coordinator for 45s");
  EXPECT_EQ(outcome.second, 3u);  // at 0, 15 and 30 s; dead at the 45 s tick
  const auto sessions = api.presence_sessions();
  // The second run opened a new presence session instead of reusing the first.
  ASSERT_EQ(sessions.size(), 2u);
}

TEST_F(Coordinator, PresenceFailuresAreWebSocketErrors) {
  sign_in();
  // A refused upgrade is reported as a WebSocket error, not an API error.
  server.script("GET", "/presence", {.status = 403, .body = "no"});
  EXPECT_TRUE(error_of(run(session->run_presence_heartbeat(kDevice, {}, kScaled))).starts_with("WebSocket error: "));
  ASSERT_TRUE(store->remove("access_token"));
  ASSERT_TRUE(store->remove("refresh_token"));
  // With both tokens gone the call fails locally with "not logged in".
  EXPECT_EQ(error_of(run(session->run_presence_heartbeat(kDevice, {}, kScaled))), "not logged in");
}
