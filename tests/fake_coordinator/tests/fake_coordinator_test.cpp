// The fake coordinator itself: routing and scripting over HTTP, the /signal relay
// over ws and wss, trust in the test CA, and the standalone program.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "fake_coordinator/server.hpp"
#include "fake_coordinator/signal_relay.hpp"
#include "fake_coordinator/ws_client.hpp"
#include "quillmere_test/process.hpp"

namespace fc = fake_coordinator;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Fixed device ids for the host and viewer sides in register and relay messages.
const std::string kHost = "11111111-1111-4111-8111-111111111111";
const std::string kViewer = "22222222-2222-4222-8222-222222222222";

// One plain HTTP request; status 0 when the connection ended without an answer.
std::pair<int, std::string> http_get(std::uint16_t port, const std::string& target) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(5s);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code ec;
  // The error overload turns a dropped connection into status 0 with the error text instead of an
  // exception.
  http::read(stream, buffer, res, ec);
  if (ec) return {0, ec.message()};
  return {res.result_int(), res.body()};
}

std::string frame_type(const std::optional<fc::WsFrame>& frame) {
  if (!frame) return "<none>";
  auto j = json::parse(frame->data, nullptr, false);
  if (j.contains("type")) return j["type"].get<std::string>() + (j.contains("message") ? ":" + j["message"].get<std::string>() : "");
  return frame->data;
}

// A register message for the given device id.
std::string reg(const std::string& id) { return json{{"type", "register"}, {"device_id", id}}.dump(); }

}  // namespace

// Route answers are checked first, then scripts queued per route. Scripts are used up in order,
// one request each: 503 "busy", then a delayed drop (status 0), then back to the route. All five
// requests are recorded, the 404 and the dropped one included.
TEST(FakeCoordinator, RoutesAnswerAndScriptsReplaceThemOnce) {
  fc::Server server;
  server.route("GET", "/api/ping", [](const fc::Request& r) {
    return fc::Response{200, "pong " + r.query.at("x")};
  });
  server.start();
  ASSERT_NE(server.port(), 0);

  // The %20 in the query reaches the handler decoded as a space.
  EXPECT_EQ(http_get(server.port(), "/api/ping?x=a%20b"), std::make_pair(200, std::string("pong a b")));
  EXPECT_EQ(http_get(server.port(), "/nowhere").first, 404);

  server.script("GET", "/api/ping", {.status = 503, .body = "busy"});
  server.script("GET", "/api/ping", {.delay = 50ms, .drop = true});
  EXPECT_EQ(http_get(server.port(), "/api/ping?x=1"), std::make_pair(503, std::string("busy")));
  EXPECT_EQ(http_get(server.port(), "/api/ping?x=1").first, 0);
  EXPECT_EQ(http_get(server.port(), "/api/ping?x=1").first, 200);
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.requests().back().target, "/api/ping?x=1");
}

TEST(FakeCoordinator, SignalRegistersAndRelaysBetweenDevices) {
  fc::Server server;
  fc::SignalRelay relay(server);
  server.start();

  fc::TestWsClient host, viewer;
  // The %2B in the token is decoded, so relay.tokens() later lists it as t+1.
  ASSERT_EQ(host.connect(server.ws_url() + "/signal?token=t%2B1"), "");
  // Relaying before registering, and then sending non-JSON, each draw an error message while the
  // connection stays open.
  host.send_text(R"({"type":"relay","to_device_id":")" + kViewer + R"(","payload":{"type":"other"}})");
  EXPECT_EQ(frame_type(host.read()), "error:not registered");
  host.send_text("not json");
  EXPECT_EQ(frame_type(host.read()), "error:invalid message");
  host.send_text(reg(kHost));
  EXPECT_EQ(frame_type(host.read()), "registered");

  std::string relay_offer =
      R"({"type":"relay","to_device_id":")" + kViewer + R"(","payload":{"type":"offer","sdp":"v=0"}})";
  host.send_text(relay_offer);
  // The viewer has not connected yet, so the target is offline.
  EXPECT_EQ(frame_type(host.read()), "error:target device offline");

  ASSERT_EQ(viewer.connect(server.ws_url() + "/signal?token=v"), "");
  viewer.send_text(reg(kViewer));
  EXPECT_EQ(frame_type(viewer.read()), "registered");
  // With 1, the next relay to the registered viewer is reported offline. The one after that gets
  // through.
  relay.bounce_offline(kViewer, 1);
  host.send_text(relay_offer);
  EXPECT_EQ(frame_type(host.read()), "error:target device offline");
  host.send_text(relay_offer);
  EXPECT_EQ(frame_type(host.read()), "relayed");
  auto envelope = viewer.read();
  ASSERT_TRUE(envelope);
  // The viewer gets the payload wrapped with the sender's id.
  EXPECT_EQ(envelope->data, R"({"from_device_id":")" + kHost + R"(","message":{"type":"offer","sdp":"v=0"}})");

  EXPECT_EQ(relay.tokens(), (std::vector<std::string>{"t+1", "v"}));
  EXPECT_EQ(relay.registrations(kHost), 1u);
  // Four relay messages came from the host: the unregistered one and three offers.
  EXPECT_EQ(relay.relay_frames().size(), 4u);

  // After drop the viewer's socket closes: read returns nothing, closed() turns true, and the
  // relay counts no viewer connection.
  relay.drop(kViewer);
  EXPECT_FALSE(viewer.read(2s));
  EXPECT_TRUE(viewer.closed());
  EXPECT_TRUE(relay.wait_connections(kViewer, 0));
}

TEST(FakeCoordinator, ScriptedRegisterAnswersAndInProcessDevices) {
  fc::Server server;
  fc::SignalRelay relay(server);
  server.start();
  // The scripted answer replaces the first register's reply and leaves the host unregistered, as
  // connections(kHost) being 0 shows. The next register succeeds.
  relay.script_register({R"({"type":"error","message":"device unknown"})"}, false);
  // A device inside the relay: relays to it land in its inbox, and send_from sends on its behalf.
  relay.add_local_device(kViewer);

  fc::TestWsClient host;
  ASSERT_EQ(host.connect(server.ws_url() + "/signal"), "");
  host.send_text(reg(kHost));
  EXPECT_EQ(frame_type(host.read()), "error:device unknown");
  EXPECT_EQ(relay.connections(kHost), 0u);
  host.send_text(reg(kHost));
  EXPECT_EQ(frame_type(host.read()), "registered");

  host.send_text(R"({"type":"relay","to_device_id":")" + kViewer + R"(","payload":{"type":"ice","candidate":"c"}})");
  EXPECT_EQ(frame_type(host.read()), "relayed");
  EXPECT_TRUE(relay.wait_inbox(kViewer, 1));
  // The inbox holds the bare payload, without the from_device_id envelope.
  EXPECT_EQ(relay.inbox(kViewer), std::vector<std::string>{R"({"type":"ice","candidate":"c"})"});

  EXPECT_TRUE(relay.send_from(kViewer, kHost, R"({"type":"answer","sdp":"a"})"));
  auto envelope = host.read();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(json::parse(envelope->data)["message"]["sdp"], "a");
}

TEST(FakeCoordinator, SilencedConnectionStaysOpenButAnswersNothing) {
  fc::Server server;
  fc::SignalRelay relay(server);
  server.start();
  fc::TestWsClient host;
  ASSERT_EQ(host.connect(server.ws_url() + "/signal"), "");
  host.send_text(reg(kHost));
  ASSERT_EQ(frame_type(host.read()), "registered");
  // A silenced connection stays counted and open, but the repeated register gets no reply within
  // 300 ms.
  relay.silence(kHost);
  ASSERT_TRUE(quillmere_test::wait_until([&] { return relay.connections(kHost) == 1; }));
  host.send_text(reg(kHost));
  EXPECT_FALSE(host.read(300ms));
  EXPECT_FALSE(host.closed());
  relay.drop(kHost);
  EXPECT_FALSE(host.read(2s));
  EXPECT_TRUE(host.closed());
}

// The server makes its own CA. A client trusting it connects, a client trusting another fresh CA
// fails verification, and the name localhost verifies too.
TEST(FakeCoordinator, WssWithTheTestCaAndOnlyWithIt) {
  fc::Server server({.tls = true});
  fc::SignalRelay relay(server);
  server.start();
  ASSERT_TRUE(server.ca());
  EXPECT_EQ(server.ws_url().rfind("wss://127.0.0.1:", 0), 0u);

  fc::TestWsClient trusting;
  ASSERT_EQ(trusting.connect(server.ws_url() + "/signal", server.ca()->ca_pem()), "");
  trusting.send_text(reg(kHost));
  EXPECT_EQ(frame_type(trusting.read()), "registered");

  // A certificate from a CA the client does not trust fails the handshake.
  auto other = fc::TestCa::generate();
  fc::TestWsClient untrusting;
  std::string error = untrusting.connect(server.ws_url() + "/signal", other->ca_pem());
  EXPECT_NE(error, "");
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;

  // The certificate names localhost as well as the loopback addresses.
  fc::TestWsClient by_localhost;
  EXPECT_EQ(by_localhost.connect("wss://localhost:" + std::to_string(server.port()) + "/signal", server.ca()->ca_pem()), "");
}

TEST(FakeCoordinator, StandaloneProgramServesUntilTerminated) {
  quillmere_test::TempDir dir;
  auto ca_file = dir.path() / "ca.pem";
  // The program writes its listening line to stdout (fd 1, piped) and its CA to the given file.
  quillmere_test::Process program({FAKE_COORDINATOR_BIN, "--tls", "--ca-file", ca_file.string()},
                                  {.pipe_fd = 1});
  auto line = program.read_pipe_line();
  ASSERT_TRUE(line);
  const std::string prefix = "fake coordinator listening on https://127.0.0.1:";
  ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
  // The rest of the line after the prefix is the port used for the wss URL.
  std::string port = line->substr(prefix.size());

  std::ifstream in(ca_file);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fc::TestWsClient client;
  ASSERT_EQ(client.connect("wss://127.0.0.1:" + port + "/signal", pem), "");
  client.send_text(reg(kHost));
  EXPECT_EQ(frame_type(client.read()), "registered");
  // After stop, the program is expected to exit with status 0.
  program.stop();
  EXPECT_EQ(program.exit_code(), 0);
}
