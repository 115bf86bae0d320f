/*
 * Tests the network-free parts of cloud signaling: the JSON written to and read from the
 * coordinator, and the mapping between relay payloads and signaling messages. They also cover the
 * signal URL built from a base URL and token, the RelayQueue that holds relays bounced by an
 * offline peer, and the config's debug text. RelayQueue is driven with explicit time points, so no
 * test waits on a clock.
 */
#include <gtest/gtest.h>

#include "quillmere_network/cloud_signaling.hpp"

using namespace quillmere_network::cloud_signaling;
namespace sig = quillmere_network::signaling;
using namespace std::chrono_literals;

namespace {
const Uuid kHost = *Uuid::parse("11111111-1111-4111-8111-111111111111");
// Mixed digits and lowercase letters, so the upper-case form read below must compare equal as a
// value.
const Uuid kViewer = *Uuid::parse("2222aaaa-2222-4222-8222-22222222bbbb");
}  // namespace

TEST(CloudMessages, WrittenForms) {
  EXPECT_EQ(write_client_message(Register{kHost}),
            R"({"type":"register","device_id":"11111111-1111-4111-8111-111111111111"})");
  // Key order is type, to_device_id, payload, and the payload is a nested object, not a string.
  EXPECT_EQ(write_client_message(Relay{kViewer, RelayOffer{"v=0"}}),
            R"({"type":"relay","to_device_id":"2222aaaa-2222-4222-8222-22222222bbbb","payload":{"type":"offer","sdp":"v=0"}})");
  EXPECT_EQ(write_payload(RelayAnswer{"S"}), R"({"type":"answer","sdp":"S"})");
  EXPECT_EQ(write_payload(RelayIce{"C", "0", 1}), R"({"type":"ice","candidate":"C","sdp_mid":"0","sdp_mline_index":1})");
  // An absent sdp_mid or sdp_mline_index is written as an explicit null, not left out.
  EXPECT_EQ(write_payload(RelayIce{"C", std::nullopt, std::nullopt}),
            R"({"type":"ice","candidate":"C","sdp_mid":null,"sdp_mline_index":null})");
  EXPECT_EQ(write_payload(RelayOther{}), R"({"type":"other"})");
}

TEST(CloudMessages, Readers) {
  // Extra fields such as "x" are ignored, and key order does not matter.
  EXPECT_EQ(read_server_message(R"({"type":"registered","x":1})"), CloudServerMessage(Registered{}));
  EXPECT_EQ(read_server_message(R"({"type":"relayed"})"), CloudServerMessage(Relayed{}));
  EXPECT_EQ(read_server_message(R"({"message":"target device offline","type":"error"})"),
            CloudServerMessage(ServerError{"target device offline"}));
  // An error without a message, an unknown type, an empty object, an array and non-JSON text are
  // all rejected.
  for (const char* bad : {R"({"type":"error"})", R"({"type":"hello"})", R"({})", "[]", "x"}) {
    EXPECT_FALSE(read_server_message(bad)) << bad;
  }

  // Missing sdp_mid and sdp_mline_index read as nullopt, and the upper-case id parses to kViewer.
  auto envelope = read_envelope(R"({"message":{"type":"ice","candidate":"C"},"from_device_id":"2222AAAA-2222-4222-8222-22222222BBBB"})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->from_device_id, kViewer);  // compared as a value
  EXPECT_EQ(envelope->message, CloudRelayPayload(RelayIce{"C", std::nullopt, std::nullopt}));
  // Rejected: no sender, an unparsable sender, no message, an sdp_mline_index of 70000, and a
  // payload without a type.
  for (const char* bad : {R"({"message":{"type":"offer","sdp":"S"}})", R"({"from_device_id":"nope","message":{"type":"offer","sdp":"S"}})",
                          R"({"from_device_id":"11111111-1111-4111-8111-111111111111"})",
                          R"({"from_device_id":"11111111-1111-4111-8111-111111111111","message":{"type":"ice","candidate":"C","sdp_mline_index":70000}})",
                          R"({"from_device_id":"11111111-1111-4111-8111-111111111111","message":{"sdp":"S"}})"}) {
    EXPECT_FALSE(read_envelope(bad)) << bad;
  }
  // Unlike a payload without a type, an unknown type maps to RelayOther whatever its other fields
  // hold.
  EXPECT_EQ(read_payload(R"({"type":"bye","sdp":1})"), CloudRelayPayload(RelayOther{}));
  EXPECT_EQ(read_payload(R"({"type":"ice","candidate":"C","sdp_mid":null,"sdp_mline_index":null})"),
            CloudRelayPayload(RelayIce{"C", std::nullopt, std::nullopt}));
}

TEST(CloudMessages, MappingToAndFromSignalingMessages) {
  // The auth tag "T" has no place in a relay payload and is dropped.
  EXPECT_EQ(to_relay(sig::Offer{"S", "T"}), CloudRelayPayload(RelayOffer{"S"}));
  EXPECT_EQ(to_relay(sig::Answer{"S", "T"}), CloudRelayPayload(RelayAnswer{"S"}));
  EXPECT_EQ(to_relay(sig::Candidate{"C", "0", 0}), CloudRelayPayload(RelayIce{"C", "0", 0}));
  // Ready, Challenge, Auth and Rejected have no relay form.
  for (const sig::SignalingMessage& m : {sig::SignalingMessage(sig::Ready{}), sig::SignalingMessage(sig::Challenge{"n"}),
                                         sig::SignalingMessage(sig::Auth{"k", "t"}), sig::SignalingMessage(sig::Rejected{"r"})}) {
    EXPECT_FALSE(to_relay(m));
  }
  // A relayed offer gets no auth, and RelayOther maps to no message at all.
  EXPECT_EQ(from_relay(RelayOffer{"S"}), sig::SignalingMessage(sig::Offer{"S", std::nullopt}));
  EXPECT_EQ(from_relay(RelayIce{"C", std::nullopt, 3}), sig::SignalingMessage(sig::Candidate{"C", std::nullopt, 3}));
  EXPECT_FALSE(from_relay(RelayOther{}));
}

TEST(CloudMessages, SignalUrl) {
  struct Case {
    const char* base;
    const char* token;
    const char* url;
  } cases[] = {
      {"https://coord.example.com///", "abcXYZ019-._~", "wss://coord.example.com/signal?token=abcXYZ019-._~"},
      {"http://127.0.0.1:8080", "a+b/c=d e", "ws://127.0.0.1:8080/signal?token=a%2Bb%2Fc%3Dd%20e"},
      {"https://h", "\xED\x95\x9C", "wss://h/signal?token=%ED%95%9C"},
      {"https://h", "", "wss://h/signal?token="},
      {"ftp://h", "t", "ftp://h/signal?token=t"},
      // Only the leading scheme changes.
      {"https://h/proxy/http://inner", "t", "wss://h/proxy/http://inner/signal?token=t"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_signal_url(c.base, c.token), c.url) << c.base;
}

TEST(RelayQueue, HoldsBouncedRelaysInOrderAndGivesUpAfterTheLimit) {
  RelayQueue q;
  auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  // With nothing held, submit returns the text to send at once.
  EXPECT_EQ(q.submit("A", t0), "A");
  EXPECT_EQ(q.submit("B", t0), "B");
  // An offline error holds the oldest outstanding relay (A) and gives no text to report; C,
  // submitted next, is held behind it.
  EXPECT_FALSE(q.on_error("target device offline", t0 + 10ms));
  EXPECT_EQ(q.submit("C", t0 + 20ms), std::nullopt);  // behind the held A
  EXPECT_FALSE(q.on_error("target device offline", t0 + 30ms));
  ASSERT_EQ(q.held().size(), 3u);
  EXPECT_EQ(q.held()[0].text, "A");
  EXPECT_EQ(q.held()[1].text, "B");
  EXPECT_EQ(q.held()[2].text, "C");
  // The retry is 500 ms after the first hold at t0 + 10 ms, so t0 + 510 ms; the second hold at 30
  // ms does not move it.
  EXPECT_EQ(q.retry_at(), t0 + 510ms);
  EXPECT_TRUE(q.due(t0 + 509ms).empty());
  // At retry time the held texts come out together and in order, and become outstanding again.
  EXPECT_EQ(q.due(t0 + 510ms), (std::vector<std::string>{"A", "B", "C"}));

  // Still outstanding at retry time: wait 100 ms more.
  EXPECT_FALSE(q.on_error("target device offline", t0 + 29900ms));  // A: 29.9 s, held again
  EXPECT_EQ(q.due(q.retry_at().value()), std::vector<std::string>{});
  EXPECT_EQ(q.retry_at(), t0 + 29900ms + 500ms + 100ms);
  // B was submitted at t0, so at t0 + 30 s it has reached the limit and is given up with this
  // text; a non-offline error, as for C, is returned as it stands.
  EXPECT_EQ(q.on_error("target device offline", t0 + 30s), "peer still offline after 30s");  // B
  EXPECT_EQ(q.on_error("bad payload", t0 + 30s), "bad payload");                              // C
  EXPECT_EQ(q.on_error("anything", t0), std::nullopt);  // nothing outstanding
  q.on_relayed();

  // A is held and B and X queue behind it; a reconnect clears what is in flight and schedules the
  // retry at the reconnect time itself, while an empty queue gets no retry.
  RelayQueue r;
  r.submit("A", t0);
  r.on_error("target device offline", t0);
  r.submit("B", t0);  // held behind A
  r.submit("X", t0);
  r.on_reconnect(t0 + 1s);
  EXPECT_TRUE(r.in_flight().empty());
  EXPECT_EQ(r.retry_at(), t0 + 1s);
  RelayQueue empty;
  empty.on_reconnect(t0);
  EXPECT_FALSE(empty.retry_at());
}

TEST(CloudConfig, DebugFormNeverShowsTheToken) {
  // The text must leave out the token yet show that a provider is set and show the host id.
  CloudSignalingConfig config{"https://c", "secret-token", kHost, kViewer, nullptr};
  config = std::move(config).with_token_provider([]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::string("t");
  });
  std::string text = config.debug_string();
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_NE(text.find("has_token_provider: true"), std::string::npos);
  EXPECT_NE(text.find("11111111-1111-4111-8111-111111111111"), std::string::npos);
}
