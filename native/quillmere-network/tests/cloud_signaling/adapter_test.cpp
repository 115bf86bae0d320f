// CloudSignalingAdapter against the fake coordinator, over ws and wss, in scaled time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "fake_coordinator/server.hpp"
#include "fake_coordinator/signal_relay.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_network/cloud_signaling.hpp"

using namespace quillmere_network::cloud_signaling;
namespace sig = quillmere_network::signaling;
namespace fc = fake_coordinator;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// kHostId is also the key under which the relay counts registrations and connections in the tests
// below.
const std::string kHostId = "11111111-1111-4111-8111-111111111111";
const std::string kViewerId = "22222222-2222-4222-8222-222222222222";
const std::string kToken = "tok-1/secret+";  // needs percent-encoding

// Twenty times faster than the real schedule.
CloudTimings scaled() {
  CloudTimings t;
  t.tick = 100ms;
  t.silence_limit = 600ms;
  // The reconnect back-off list; the silence test's expected timing counts on its first entry,
  // 12.5 ms.
  t.backoff = {std::chrono::nanoseconds(12500us), 50ms, 100ms, 200ms};
  // Real, not scaled: no case here is about it, and a loaded machine can miss
  // half a second for TCP, the upgrade and the registration on every try.
  t.attempt_limit = 10s;
  // The relay limits are scaled like the rest: 1.5 s stands for 30 s, 25 ms for the 500 ms retry
  // and 5 ms for 100 ms. The log text still says "30s", and the 1.5 s limit fits well inside
  // wait_log's default 5 s.
  t.relay.offline_limit = 1500ms;
  t.relay.retry_after = 25ms;
  t.relay.wait_for_answers = 5ms;
  return t;
}

class CloudAdapterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The adapter is destroyed while the io threads still run. io_.stop() is needed because the
    // work guard from start() would otherwise keep run() from returning, and the joins would hang.
    adapter_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // The token never reaches a log line or an error text.
    for (const auto& record : capture_.records()) {
      // Fragments of tokens are searched too, so a partial leak of a token into a log line also
      // fails the test.
      for (const std::string& secret : secrets_) EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
    // errors_ holds only the failures that connect() recorded.
    for (const auto& error : errors_) {
      for (const std::string& secret : secrets_) EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
  }

  void start(fc::ServerOptions options = {}) {
    server_ = std::make_unique<fc::Server>(options);
    relay_ = std::make_unique<fc::SignalRelay>(*server_);
    server_->start();
    // The guard keeps io_.run() from returning while the context is idle; both threads run the
    // same context, so the adapter's handlers may run on either thread.
    auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this, work] { io_.run(); });
  }

  CloudSignalingConfig config(std::string token = kToken) {
    // The first field is the coordinator base URL, which PlainTextGoesOnlyToThisMachine overrides;
    // the trailing nullptr is what with_token_provider replaces in the token tests.
    return CloudSignalingConfig{server_->base_url(), std::move(token), *Uuid::parse(kHostId), *Uuid::parse(kViewerId), nullptr};
  }

  SignalingResult<bool> connect(CloudSignalingConfig c, CloudTimings timings = scaled()) {
    std::promise<SignalingResult<CloudSignalingAdapter>> done;
    // The promise carries the coroutine's result back to this thread, which blocks on the future.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      done.set_value(co_await CloudSignalingAdapter::connect(std::move(c), timings));
    }, asio::detached);
    auto future = done.get_future();
    // Beyond the attempt limit: a connect that fails reports its own error.
    if (future.wait_for(30s) != std::future_status::ready) return std::unexpected(sig::SignalingError::timeout());
    auto result = future.get();
    if (!result) {
      // Kept so TearDown can check the error text for secrets.
      errors_.push_back(result.error().to_string());
      return std::unexpected(result.error());
    }
    // Kept in an optional so a test can reset it to close the connection.
    adapter_.emplace(std::move(*result));
    return true;
  }

  // Polls try_recv every 2 ms until the limit: a failed result means the adapter's stream has
  // ended, an empty one means nothing yet, and anything else is the next message.
  std::optional<sig::SignalingMessage> next(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = adapter_->try_recv();
      if (!r) return std::nullopt;
      if (*r) return **r;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!capture_.contains(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // What the adapter logged, for a failure's message.
  std::string log_lines() const {
    std::string lines;
    for (const auto& record : capture_.records()) lines += record.message + "\n";
    return lines;
  }

  // Declared before the context, threads, server and adapter, so it is constructed first and
  // destroyed last and sees any line they log.
  quillmere_base::log::Capture capture_;
  std::vector<std::string> secrets_{kToken, "tok-2", "tok%2F", "secret"};
  std::vector<std::string> errors_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
  // relay_ holds a reference to *server_; being declared later, it is destroyed first.
  std::unique_ptr<fc::Server> server_;
  std::unique_ptr<fc::SignalRelay> relay_;
  std::optional<CloudSignalingAdapter> adapter_;
};

}  // namespace

TEST_F(CloudAdapterTest, RegistersAndRelaysBothWays) {
  start();
  relay_->add_local_device(kViewerId);
  // The relay answers the registration with these frames in this order. connect must skip the
  // "relayed" frame, the non-JSON text and the early envelope, and finish only at "registered".
  relay_->script_register({R"({"type":"relayed"})", "not json",
                           R"({"from_device_id":")" + kViewerId + R"(","message":{"type":"offer","sdp":"early"}})",
                           R"({"type":"registered"})"},
                          true);
  ASSERT_TRUE(connect(config()));
  // A single registration, carrying the token exactly as configured despite its characters that
  // need percent-encoding.
  EXPECT_EQ(relay_->tokens(), std::vector<std::string>{kToken});
  EXPECT_EQ(relay_->registrations(kHostId), 1u);

  adapter_->send(sig::Ready{});  // never relayed
  // The auth tag "tag" is not forwarded: the inbox shows only type and sdp.
  adapter_->send(sig::Offer{"v=0", "tag"});
  ASSERT_TRUE(relay_->wait_inbox(kViewerId, 1));
  EXPECT_EQ(relay_->inbox(kViewerId), std::vector<std::string>{R"({"type":"offer","sdp":"v=0"})"});

  // Only the third frame is from the configured viewer and has a relayable type; the stranger's
  // answer and the "other" payload are dropped. The relayed answer carries no auth, so it arrives
  // as nullopt.
  relay_->send_from("33333333-3333-4333-8333-333333333333", kHostId, R"({"type":"answer","sdp":"other"})");
  relay_->send_from(kViewerId, kHostId, R"({"type":"other"})");
  relay_->send_from(kViewerId, kHostId, R"({"type":"answer","sdp":"mine"})");
  auto answer = next();
  ASSERT_TRUE(answer);  // the early envelope, the stranger's and "other" never arrive
  EXPECT_EQ(*answer, sig::SignalingMessage(sig::Answer{"mine", std::nullopt}));

  adapter_.reset();  // the task ends and the connection closes
  EXPECT_TRUE(relay_->wait_connections(kHostId, 0));
}

TEST_F(CloudAdapterTest, RegisterRefusedOrConnectionClosedFailsConnect) {
  start();
  // The coordinator's error message becomes the text of the connect error.
  relay_->script_register({R"({"type":"error","message":"device not registered"})"}, false);
  auto refused = connect(config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "signaling connect failed: device not registered");

  // A 401 on the upgrade; rfind(prefix, 0) == 0 is a prefix check, and the URL in the text stops
  // at /signal, without the token query.
  server_->script("GET", "/signal", {.status = 401, .body = "no"});
  auto rejected = connect(config());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().to_string().rfind("signaling connect failed: " + server_->ws_url() + "/signal: ", 0), 0u)
      << rejected.error().to_string();
}

TEST_F(CloudAdapterTest, WssTrustsTheSystemStoreOnly) {
  start({.tls = true});
  // OpenSSL's default verify paths read SSL_CERT_FILE: the test CA stands in for the system store.
  setenv("SSL_CERT_FILE", server_->ca()->ca_file().c_str(), 1);
  EXPECT_TRUE(connect(config()));
  adapter_.reset();

  // A fresh CA that did not sign the server's certificate, so verification must fail.
  auto other = fc::TestCa::generate();
  setenv("SSL_CERT_FILE", other->ca_file().c_str(), 1);
  auto untrusted = connect(config());
  // Unset before the assertions, so a failing ASSERT cannot return with the variable still set.
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(untrusted);
  const std::string text = untrusted.error().to_string();
  EXPECT_EQ(text.rfind("signaling connect failed: " + server_->ws_url() + "/signal: ", 0), 0u) << text;
  EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
}

TEST_F(CloudAdapterTest, OfferHeldWhilePeerOfflineIsDeliveredOnceBeforeLaterCandidates) {
  start();
  relay_->add_local_device(kViewerId);
  // The relay bounces the first three relays to the viewer as offline; each bounce logs the retry
  // line counted below.
  relay_->bounce_offline(kViewerId, 3);
  ASSERT_TRUE(connect(config()));
  adapter_->send(sig::Offer{"v=0", std::nullopt});
  // The offer bounces three times; the candidates come after it.
  auto bounces = [&] {
    int n = 0;
    for (const auto& r : capture_.records()) n += r.message == "peer not on signaling yet — retrying";
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (bounces() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(bounces(), 3);
  // The candidates are sent after the third bounce. The inbox must hold the offer once, and before
  // both candidates.
  adapter_->send(sig::Candidate{"a=candidate:1", "0", 0});
  adapter_->send(sig::Candidate{"a=candidate:2", "0", 0});
  ASSERT_TRUE(relay_->wait_inbox(kViewerId, 3));
  std::this_thread::sleep_for(100ms);  // room for a wrong duplicate to show up
  auto inbox = relay_->inbox(kViewerId);
  ASSERT_EQ(inbox.size(), 3u);
  EXPECT_EQ(inbox[0], R"({"type":"offer","sdp":"v=0"})");
  EXPECT_NE(inbox[1].find("candidate:1"), std::string::npos);
  EXPECT_NE(inbox[2].find("candidate:2"), std::string::npos);
}

// The viewer is never added to the relay, so the offer stays offline until the 1.5 s offline limit
// gives it up.
TEST_F(CloudAdapterTest, RelayGivenUpWhenPeerStaysOffline) {
  start();
  ASSERT_TRUE(connect(config()));
  adapter_->send(sig::Offer{"v=0", std::nullopt});
  EXPECT_TRUE(wait_log("cloud signaling relay dropped: peer still offline after 30s"));
}

TEST_F(CloudAdapterTest, SilenceLeadsToReconnectWithTheProvidersToken) {
  start();
  auto c = config();
  // with_token_provider takes the config as an rvalue and returns it with the provider set; the
  // provider is used only on reconnect.
  c = std::move(c).with_token_provider([]() -> asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::string("tok-2");
  });
  ASSERT_TRUE(connect(std::move(c)));
  ASSERT_TRUE(relay_->wait_connections(kHostId, 1));
  auto silenced = std::chrono::steady_clock::now();
  relay_->silence(kHostId);
  // Lost at the first tick 600 ms (scaled 12 s) or more after the last frame, then
  // 12.5 ms of back-off. A connection that never notices the silence fails the
  // wait; a loaded machine may take longer than the schedule, never less.
  ASSERT_TRUE(relay_->wait_registrations(kHostId, 2, 60s)) << log_lines();
  auto elapsed = std::chrono::steady_clock::now() - silenced;
  // The floor is 500 ms rather than 600 ms because the silence counts from the last frame, which
  // can come before the silence() call.
  EXPECT_GE(elapsed, 500ms);
  EXPECT_TRUE(capture_.contains("cloud signaling connection lost — reconnecting"));
  EXPECT_TRUE(wait_log("cloud signaling reconnected"));
  // The first registration used the configured token; the reconnect used the provider's token.
  EXPECT_EQ(relay_->tokens(), (std::vector<std::string>{kToken, "tok-2"}));
}

TEST_F(CloudAdapterTest, ProviderErrorOrEmptyTokenReusesTheOldOne) {
  start();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto c = config();
  c = std::move(c).with_token_provider([calls]() -> asio::awaitable<std::expected<std::string, std::string>> {
    // n counts provider calls: the first reconnect gets an error, the second an empty string, the
    // third "tok-2". With the initial connect using the configured token, the expected tokens are
    // kToken three times, then "tok-2".
    int n = ++*calls;
    if (n == 1) co_return std::unexpected(std::string("refresh refused (401)"));
    if (n == 2) co_return std::string();
    co_return std::string("tok-2");
  });
  ASSERT_TRUE(connect(std::move(c)));
  ASSERT_TRUE(relay_->wait_connections(kHostId, 1));
  relay_->close(kHostId);  // a close frame: reconnect, not the end
  ASSERT_TRUE(relay_->wait_registrations(kHostId, 2));
  ASSERT_TRUE(relay_->wait_connections(kHostId, 1));
  relay_->drop(kHostId);
  ASSERT_TRUE(relay_->wait_registrations(kHostId, 3));
  ASSERT_TRUE(relay_->wait_connections(kHostId, 1));
  relay_->drop(kHostId);
  ASSERT_TRUE(relay_->wait_registrations(kHostId, 4));
  EXPECT_EQ(relay_->tokens(), (std::vector<std::string>{kToken, kToken, kToken, "tok-2"}));
  EXPECT_TRUE(capture_.contains("cloud signaling token refresh failed: refresh refused (401) — reusing existing"));
  EXPECT_TRUE(capture_.contains("cloud signaling token refresh returned empty token — reusing existing"));
}

TEST_F(CloudAdapterTest, FailedReconnectsAreRetriedWithBackOff) {
  start();
  ASSERT_TRUE(connect(config()));
  ASSERT_TRUE(relay_->wait_connections(kHostId, 1));
  // The first failed reconnect is logged with its attempt number and the connect error's prefix;
  // no second attempt is logged, and a registration still follows.
  server_->script("GET", "/signal", {.status = 503}, 2);
  relay_->drop(kHostId);
  ASSERT_TRUE(relay_->wait_registrations(kHostId, 2));
  EXPECT_TRUE(capture_.contains("cloud signaling reconnect (attempt 1): signaling connect failed: " + server_->ws_url() + "/signal: "));
  EXPECT_FALSE(capture_.contains("(attempt 2)"));
}

TEST_F(CloudAdapterTest, OversizedFrameClosesTheConnection) {
  start();
  ASSERT_TRUE(connect(config()));
  ASSERT_TRUE(relay_->wait_connections(kHostId, 1));
  // 300 KiB: over the 256 KiB a frame may have.
  relay_->send_from(kViewerId, kHostId, R"({"type":"offer","sdp":")" + std::string(300 * 1024, 'x') + "\"}");
  ASSERT_TRUE(relay_->wait_registrations(kHostId, 2));  // closed, then re-established
  // The relay counts the registration before the host has its answer; the host says when it is back.
  ASSERT_TRUE(wait_log("cloud signaling reconnected"));
  relay_->send_from(kViewerId, kHostId, R"({"type":"answer","sdp":"small"})");
  auto answer = next();
  ASSERT_TRUE(answer);  // the oversized offer never arrives
  EXPECT_EQ(*answer, sig::SignalingMessage(sig::Answer{"small", std::nullopt}));
}

TEST_F(CloudAdapterTest, OverflowingTheIncomingQueueEndsTheSignalling) {
  start();
  ASSERT_TRUE(connect(config()));
  ASSERT_TRUE(relay_->wait_connections(kHostId, 1));
  // Nobody takes them: the 1,025th closes the connection for good.
  for (int i = 0; i < 1025; ++i) {
    // Each envelope is a valid "ice" payload from the configured viewer, so each one enters the
    // incoming queue.
    relay_->send_from(kViewerId, kHostId, R"({"type":"ice","candidate":"c)" + std::to_string(i) + R"("})");
  }
  ASSERT_TRUE(relay_->wait_connections(kHostId, 0));
  EXPECT_TRUE(wait_log("cloud signaling peer sent more messages than the host takes; closing"));
  int received = 0;
  // Drains until try_recv reports the end; exactly the 1,024 queued messages are still delivered
  // after the close.
  for (;;) {
    auto r = adapter_->try_recv();
    if (!r) break;
    if (*r) ++received;
  }
  EXPECT_EQ(received, 1024);
  EXPECT_EQ(relay_->registrations(kHostId), 1u);  // not re-established
}

TEST_F(CloudAdapterTest, PlainTextGoesOnlyToThisMachine) {
  start();
  auto remote = config();
  remote.coordinator_base_url = "http://192.0.2.1:8080";  // TEST-NET: never reached
  auto refused = connect(std::move(remote));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "signaling connect failed: ws://192.0.2.1:8080/signal: refusing plain http:// or ws:// to a coordinator "
            "that is not on this machine; use https://");
  EXPECT_TRUE(connect(config()));  // the fake coordinator on 127.0.0.1
}
