// The development coordinator's viewer endpoints: sign-in as the one account,
// pairings that wait for the viewer's confirmation, a session request relayed to
// the host and the host's answer relayed back, and only the page's own files.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "dev_viewer/dev_viewer.hpp"
#include "fake_coordinator/ws_client.hpp"

namespace fc = fake_coordinator;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// object() parses without exceptions, so a body that is not JSON gives a discarded value instead
// of throwing.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  json object() const { return json::parse(body, nullptr, false); }
};

// Each call opens a fresh HTTP/1.1 connection to the loopback address and gives up after 5
// seconds.
Reply call(std::uint16_t port, http::verb method, const std::string& target, const std::string& body = "",
           const std::string& token = "") {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(5s);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  // Only POST sends a body; prepare_payload sets Content-Length to match it.
  if (method == http::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code ec;
  // A failed read returns a default Reply, so the test sees status 0 instead of an exception.
  http::read(stream, buffer, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_type])};
}

// Member order matters: relay and identity register on server, and viewer is built last and
// destroyed first, so its destructor still reaches a live identity.
class DevViewerTest : public ::testing::Test {
 protected:
  fc::Server server;
  fc::SignalRelay relay{server};
  fc::IdentityApi identity{server};
  dev_viewer::DevViewer viewer{server, relay, identity, {.page_dir = QM_DEV_VIEWER_DIR "/web"}};

  // The server starts only after the members' constructors have registered all the routes.
  void SetUp() override { server.start(); }

  Reply get(const std::string& target, const std::string& token = "") {
    return call(server.port(), http::verb::get, target, "", token);
  }
  Reply post(const std::string& target, const json& body, const std::string& token = "") {
    return call(server.port(), http::verb::post, target, body.dump(), token);
  }

  // A registered host device listening on /signal, as the host's listener does.
  std::string connect_host(fc::TestWsClient& ws) {
    // Tokens come straight from the IdentityApi, so no sign-in is needed before the host device is
    // registered.
    const auto tokens = identity.issue_tokens();
    const auto device =
        post("/devices/register", {{"display_name", "desk"}, {"role", "host"}, {"platform", "linux"}},
             tokens.access_token).object();
    const std::string id = device.value("id", "");
    EXPECT_EQ(ws.connect(server.ws_url() + "/signal?token=" + tokens.access_token), "");
    ws.send_text(json{{"type", "register"}, {"device_id", id}}.dump());
    // Waits for the relay's reply to register, so the host counts as connected before the test
    // goes on.
    EXPECT_NE(ws.read(), std::nullopt);  // registered
    return id;
  }
};

TEST_F(DevViewerTest, SessionRequestReachesTheHostAndItsAnswerTheViewer) {
  EXPECT_EQ(post("/viewer/sign-in", {{"email", "someone@else.test"}}).status, 401);
  // Leading space and mixed case still match the account, and the reply gives the normalised
  // email.
  const auto account = post("/viewer/sign-in", {{"email", " Dev@Quillmere.TEST"}}).object();
  const std::string token = account.value("access_token", "");
  const std::string viewer_id = account.value("device_id", "");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(account["email"], "dev@quillmere.test");
  // Without a token, /viewer/hosts is refused.
  EXPECT_EQ(get("/viewer/hosts").status, 401);

  fc::TestWsClient host_ws;
  const std::string host_id = connect_host(host_ws);
  const auto hosts = get("/viewer/hosts", token).object();
  ASSERT_EQ(hosts["hosts"].size(), 1u);
  EXPECT_EQ(hosts["hosts"][0]["id"], host_id);
  // Online because host_ws is still listening on /signal.
  EXPECT_EQ(hosts["hosts"][0]["online"], true);

  fc::TestWsClient viewer_ws;
  ASSERT_EQ(viewer_ws.connect(server.ws_url() + "/signal?token=" + token), "");
  viewer_ws.send_text(json{{"type", "register"}, {"device_id", viewer_id}}.dump());
  ASSERT_NE(viewer_ws.read(), std::nullopt);

  const auto requested = post("/viewer/sessions", {{"host_device_id", host_id}}, token);
  ASSERT_EQ(requested.status, 200) << requested.body;
  const std::string request_id = requested.object().value("request_id", "");
  auto frame = host_ws.read();
  ASSERT_TRUE(frame);
  const auto envelope = json::parse(frame->data);
  EXPECT_EQ(envelope["from_device_id"], viewer_id);
  // The relay wraps the request in an envelope whose sender is the viewer.
  EXPECT_EQ(envelope["message"], (json{{"type", "session_request"}, {"request_id", request_id},
                                       {"from_device_id", viewer_id}, {"from_display_name", "Browser viewer"},
                                       {"from_platform", "web"}}));

  // The host's answer goes to the coordinator's REST side and on to the viewer.
  const auto host_token = identity.issue_tokens().access_token;
  // The host answers through the coordinator's REST side, and the viewer hears it over its own
  // /signal connection.
  EXPECT_EQ(post("/sessions/" + request_id + "/respond", {{"approved", true}, {"device_id", host_id}}, host_token)
                .status,
            204);
  frame = viewer_ws.read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(json::parse(frame->data),
            (json{{"from_device_id", host_id},
                  {"message", {{"type", "session_answer"}, {"request_id", request_id}, {"approved", true}}}}));

  host_ws.close();
  // Waiting for the relay to drop the connection avoids a race with the close, after which a new
  // request gets 409.
  ASSERT_TRUE(relay.wait_connections(host_id, 0));
  EXPECT_EQ(post("/viewer/sessions", {{"host_device_id", host_id}}, token).status, 409);
}

TEST_F(DevViewerTest, PairingWaitsUntilTheViewerConfirmsItsCode) {
  const std::string token = post("/viewer/sign-in", {{"email", "dev@quillmere.test"}}).object()["access_token"];
  const auto pair = post("/auth/pair/start", {{"device_name", "desk"}}).object();
  const json poll{{"pair_id", pair["pair_id"]}};
  // Polling answers 202 for as long as the pairing is unconfirmed.
  EXPECT_EQ(post("/auth/pair/poll", poll).status, 202);
  EXPECT_EQ(post("/auth/pair/poll", poll).status, 202);

  // A wrong code gives 404, and the right code without a token gives 401.
  EXPECT_EQ(post("/viewer/pair/confirm", {{"code", "000000"}}, token).status, 404);
  EXPECT_EQ(post("/viewer/pair/confirm", {{"code", pair["code"]}}).status, 401);
  std::string code = pair["code"];
  for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-cased code with spaces around it is still accepted, because the endpoint trims and
  // lowercases it.
  EXPECT_EQ(post("/viewer/pair/confirm", {{"code", " " + code + " "}}, token).status, 204);

  const auto tokens = post("/auth/pair/poll", poll);
  EXPECT_EQ(tokens.status, 200);
  // Once confirmed, the poll returns tokens for the viewer's account.
  EXPECT_EQ(tokens.object()["email"], "dev@quillmere.test");
}

TEST_F(DevViewerTest, ServesThePageFilesAndNothingElse) {
  const auto page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("viewer.js"), std::string::npos);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(get("/codec.js").content_type, "text/javascript; charset=utf-8");
  // Path traversal, the real directory layout and a percent-encoded traversal all miss the fixed
  // file list and get 404.
  for (const char* target : {"/../CMakeLists.txt", "/web/codec.js", "/tests/check_codec.mjs", "/%2e%2e/codec.js"}) {
    EXPECT_EQ(get(target).status, 404) << target;
  }
}

}  // namespace
