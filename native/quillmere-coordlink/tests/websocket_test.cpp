// The coordinator WebSocket against the fake coordinator's server, in scaled time.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_coordinator/server.hpp"
#include "quillmere_coordlink/url.hpp"
#include "quillmere_coordlink/websocket.hpp"

namespace asio = boost::asio;
namespace fc = fake_coordinator;
using namespace std::chrono_literals;
using quillmere_coordlink::WebSocket;
using quillmere_coordlink::WebSocketEnd;
using quillmere_coordlink::WebSocketOptions;
using Received = std::expected<std::string, WebSocketEnd>;

namespace {

// What the server's endpoint saw, waited on from the test thread.
class Peer {
 public:
  explicit Peer(fc::Server& server) : server_(server) {
    server.websocket("/ws", {
        .on_open = [this](const fc::WsSessionPtr& s) { note([&] { session_ = s; }); },
        .on_text = [this](const fc::WsSessionPtr&, const std::string& t) { note([&] { texts_.push_back(t); }); },
        .on_close = [this](const fc::WsSessionPtr&) { note([&] { closed_ = true; }); },
    });
  }
  // The server's handlers point here: its thread must be gone before the peer is.
  ~Peer() { server_.stop(); }
  fc::WsSessionPtr session() {
    wait([&] { return session_ != nullptr; });
    return session_;
  }
  std::vector<std::string> texts(std::size_t at_least) {
    wait([&] { return texts_.size() >= at_least; });
    return texts_;
  }
  bool saw(const std::string& text) {
    return wait([&] { return std::find(texts_.begin(), texts_.end(), text) != texts_.end(); });
  }
  bool closed() { return wait([&] { return closed_; }); }

 private:
  // Notifies under the lock: a waiter that sees the change may return and let
  // the test destroy this peer, which must not happen while the server's
  // thread is still inside notify_all().
  template <class F>
  void note(F change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  template <class P>
  bool wait(P ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, ready);
  }
  fc::Server& server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  fc::WsSessionPtr session_;
  std::vector<std::string> texts_;
  bool closed_ = false;
};

class CoordinatorWebSocket : public ::testing::Test {
 protected:
  ~CoordinatorWebSocket() override {
    socket_.reset();
    work_.reset();
    thread_.join();
  }

  std::expected<WebSocket, std::string> open(std::string url, WebSocketOptions options) {
    auto future = asio::co_spawn(io_, WebSocket::open(std::move(url), std::move(options)), asio::use_future);
    return future.get();
  }
  void connect(fc::Server& server, WebSocketOptions options) {
    auto opened = open(server.ws_url() + "/ws?token=secret", std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    socket_.emplace(std::move(*opened));
  }
  Received receive() { return asio::co_spawn(io_, socket_->receive(), asio::use_future).get(); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
  std::optional<WebSocket> socket_;
};

WebSocketOptions scaled() {
  WebSocketOptions options;
  options.keep_alive = {.period = 50ms, .silence_limit = 300ms, .heartbeat = {}};
  return options;
}

}  // namespace

TEST_F(CoordinatorWebSocket, GreetingFirstThenMessagesBothWaysUntilTheCoordinatorGoesSilent) {
  fc::Server server;
  Peer peer(server);
  server.start();
  auto options = scaled();
  options.greeting = "register";
  options.keep_alive.heartbeat = "beat";
  connect(server, options);
  EXPECT_EQ(peer.session()->request().query.at("token"), "secret");
  auto texts = peer.texts(3);
  EXPECT_EQ(texts[0], "register");
  EXPECT_EQ(texts[1], "beat");  // the first tick comes at once

  ASSERT_TRUE(socket_->send("to the coordinator"));
  peer.session()->send_text("to the host");
  EXPECT_EQ(receive(), Received("to the host"));
  EXPECT_TRUE(peer.saw("to the coordinator"));

  peer.session()->go_silent();
  auto end = receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, WebSocketEnd::Kind::Silent);
}

TEST_F(CoordinatorWebSocket, PingsAnsweredByTheCoordinatorKeepItOpenUntilItCloses) {
  fc::Server server;
  Peer peer(server);
  server.start();
  auto options = scaled();
  options.keep_alive.silence_limit = 500ms;
  connect(server, options);
  // Only pongs arrive; a message sent after several silence limits still passes.
  asio::steady_timer pause(io_, 1500ms);
  asio::co_spawn(io_, pause.async_wait(asio::use_awaitable), asio::use_future).get();
  ASSERT_TRUE(socket_->send("still here"));
  EXPECT_TRUE(peer.saw("still here"));
  peer.session()->close();
  auto end = receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, WebSocketEnd::Kind::Closed);
}

TEST_F(CoordinatorWebSocket, MoreUnreadMessagesThanTheBoundEndTheConnectionAfterTheQueuedOnes) {
  fc::Server server;
  Peer peer(server);
  server.start();
  auto options = scaled();
  options.keep_alive.silence_limit = 1h;
  options.max_queued_messages = 3;
  connect(server, options);
  for (int i = 0; i < 5; ++i) peer.session()->send_text("m" + std::to_string(i));
  ASSERT_TRUE(peer.closed());  // the host closes without taking any
  for (int i = 0; i < 3; ++i) EXPECT_EQ(receive(), Received("m" + std::to_string(i)));
  auto end = receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, WebSocketEnd::Kind::Overflow);
}

TEST_F(CoordinatorWebSocket, PlainTextOnlyToThisMachineAndTlsOnlyToTheNamedHost) {
  struct Case {
    const char* name;
    const char* certificate_names;  // none: plain ws://
    std::string url_host;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {"plain to loopback", nullptr, "127.0.0.1", ""},
      {"plain to another machine", nullptr, "192.0.2.1", std::string(quillmere_coordlink::kPlainTextRefused)},
      {"TLS to the named address", "IP:127.0.0.1", "127.0.0.1", ""},
      {"TLS to the named host", "DNS:localhost", "localhost", ""},
      {"TLS with a certificate for another host", "DNS:coordinator.example,IP:127.0.0.2", "127.0.0.1",
       "certificate verify failed"},
      {"TLS with a certificate for another name", "DNS:coordinator.example", "localhost", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fc::ServerOptions server_options;
    if (c.certificate_names) server_options = {.tls = true, .ca = fc::TestCa::generate(c.certificate_names)};
    fc::Server server(server_options);
    Peer peer(server);
    server.start();
    // The certificate's CA stands in for the system store; only the name can fail.
    if (server.ca()) setenv("SSL_CERT_FILE", server.ca()->ca_file().c_str(), 1);
    const std::string scheme = c.certificate_names ? "wss://" : "ws://";
    auto opened = open(scheme + c.url_host + ":" + std::to_string(server.port()) + "/ws?token=secret", scaled());
    unsetenv("SSL_CERT_FILE");
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << opened.error();
      opened->close();
      EXPECT_TRUE(peer.closed());  // the server stops with no connection left open
    } else {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().find(c.error), std::string::npos) << opened.error();
      EXPECT_EQ(opened.error().find("secret"), std::string::npos);
    }
  }
}

// A caller that gives up (an aborted task, the other side of an awaitable
// operator) ends an opening that the coordinator never answers at once, not at
// the opening's time limit.
TEST_F(CoordinatorWebSocket, AnOpeningEndsAsSoonAsItsCallerIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket accepted(io_);
  WebSocketOptions options = scaled();
  options.open_limit = std::chrono::hours(1);
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws";
  auto opening = WebSocket::open(url, options);
  // The caller gives up once the connection is in, while the opening waits for the upgrade's answer.
  auto given_up = silent.async_accept(accepted, asio::use_awaitable);
  auto racing = [](auto opening, auto given_up) -> asio::awaitable<bool> {
    const auto first = co_await (std::move(opening) || std::move(given_up));
    co_return first.index() == 1;
  };
  auto ended = asio::co_spawn(io_, racing(std::move(opening), std::move(given_up)), asio::use_future);
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the opening ran on after its caller gave up";
  EXPECT_TRUE(ended.get());
}
