// The LAN signalling host against a real WebSocket client on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include <boost/asio.hpp>

#include "fake_coordinator/ws_client.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_network/signaling.hpp"
#include "quillmere_test/process.hpp"

using namespace quillmere_network::signaling;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs bind() on its own io_context thread, the way a media session does.
class LanHost {
 public:
  explicit LanHost(std::string address = "127.0.0.1:0", LanListenOptions options = {}) {
    options.on_listening = [this](const std::string& local) { listening_.set_value(local); };
    result_ = promise_.get_future();
    asio::co_spawn(
        io_,
        [this, address, options]() -> asio::awaitable<void> {
          promise_.set_value(co_await SignalingHost::bind(address, options));
        },
        asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
    thread_ = std::thread([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }
  ~LanHost() {
    host_.reset();
    io_.stop();
    thread_.join();
  }
  // Cancels bind(), as a stop of the session does.
  void cancel() {
    asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  }
  std::string url() {
    auto f = listening_.get_future();
    if (f.wait_for(5s) != std::future_status::ready) return "";
    return "ws://" + f.get();
  }
  SignalingResult<SignalingHost> result(std::chrono::milliseconds limit = 30s) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::unexpected(SignalingError::timeout());
    return result_.get();
  }
  SignalingHost& host() {
    if (!host_) {
      auto r = result();
      if (!r) throw std::runtime_error(r.error().to_string());
      host_.emplace(std::move(*r));
    }
    return *host_;
  }
  // Awaits recv() on the host's own thread, as the media session does.
  std::optional<SignalingMessage> recv(std::chrono::milliseconds limit = 5s) {
    auto& signaling = host();
    auto pending = asio::co_spawn(io_, signaling.recv(), asio::use_future);
    if (pending.wait_for(limit) != std::future_status::ready) throw std::runtime_error("recv() did not complete");
    return pending.get();
  }
  // Polls try_recv until a message or ChannelClosed arrives.
  SignalingResult<std::optional<SignalingMessage>> next(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = host().try_recv();
      if (!r || *r || std::chrono::steady_clock::now() > deadline) return r;
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  asio::io_context io_;
  asio::cancellation_signal cancel_;
  std::promise<std::string> listening_;
  std::promise<SignalingResult<SignalingHost>> promise_;
  std::future<SignalingResult<SignalingHost>> result_;
  std::optional<SignalingHost> host_;
  std::thread thread_;
};

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A connection to 127.0.0.1:port from `source` (another loopback address).
int connect_to(std::uint16_t port, const char* source = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// True when the other end has closed the connection (or within `limit` does).
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Connections from `source` that never finish their way in: the even ones
// silent, the odd ones stopping halfway through their HTTP request. With
// `renew`, each one the host closes is opened again at once, until the flood
// is destroyed.
class HalfOpenFlood {
 public:
  HalfOpenFlood(std::uint16_t port, std::size_t count, bool renew, const char* source)
      : port_(port), source_(source), fds_(count, -1) {
    for (std::size_t i = 0; i < count; ++i) open(i);
    if (renew) thread_ = std::thread([this] { renew_closed(); });
  }
  ~HalfOpenFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  std::size_t opened() const { return opened_; }

 private:
  void open(std::size_t i) {
    if (fds_[i] >= 0) close(fds_[i]);
    fds_[i] = connect_to(port_, source_);
    if (fds_[i] < 0) return;
    ++opened_;
    if (i % 2 == 1) {
      const std::string half = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
      (void)!write(fds_[i], half.data(), half.size());
    }
  }
  void renew_closed() {
    std::vector<pollfd> polled(fds_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
      if (poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        char byte;
        if (fds_[i] < 0 || recv(fds_[i], &byte, 1, MSG_DONTWAIT) == 0 || (polled[i].revents & (POLLHUP | POLLERR)))
          open(i);
      }
    }
  }

  std::uint16_t port_;
  const char* source_;
  std::vector<int> fds_;  // the renewing thread's while it runs
  std::atomic<std::size_t> opened_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// The LAN challenge in short: admits the connection that answers with the
// auth {"good", "T"}.
asio::awaitable<bool> answer_check(SignalingHost& candidate) {
  candidate.send(Challenge{"00112233445566778899aabbccddeeff"});
  auto answer = co_await candidate.recv();
  bool good = answer && *answer == SignalingMessage(Auth{"good", "T"});
  if (!good) candidate.send(Rejected{"session key not accepted"});
  co_return good;
}

}  // namespace

TEST(LanSignalingHost, ExchangesMessagesBothWaysAndClosesAfterDraining) {
  LanHost lan;
  fake_coordinator::TestWsClient viewer;
  ASSERT_EQ(viewer.connect(lan.url() + "/any/path"), "");

  lan.host().send(Challenge{"00112233445566778899aabbccddeeff"});
  auto frame = viewer.read();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->text);
  EXPECT_EQ(frame->data, R"({"type":"challenge","nonce":"00112233445566778899aabbccddeeff"})");

  viewer.send_binary(R"({"type":"ready"})");  // binary: ignored
  viewer.send_text("not json");                // unreadable: dropped
  viewer.send_text(R"({"tag":"T","key_id":"K","type":"auth"})");
  viewer.send_text(R"({"type":"candidate","candidate":"a=candidate:1 1 UDP 1 127.0.0.1 9 typ host"})");
  viewer.close();

  auto first = lan.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, SignalingMessage(Auth{"K", "T"}));
  // The close has ended the pump, but what was queued is still delivered first.
  auto second = lan.next();
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(std::holds_alternative<Candidate>(**second));
  auto closed = lan.next();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "signaling channel closed");
  lan.host().send(Ready{});  // after the end: vanishes
}

// The whole LAN exchange of a session: every message goes through the pump's
// writer and the host's recv(), many times over.
TEST(LanSignalingHost, RoundTripFromChallengeToClose) {
  LanHost lan;
  fake_coordinator::TestWsClient viewer;
  ASSERT_EQ(viewer.connect(lan.url()), "");
  auto viewer_reads = [&viewer](const std::string& expected) {
    auto frame = viewer.read();
    ASSERT_TRUE(frame) << "waiting for " << expected;
    EXPECT_EQ(frame->data, expected);
  };

  lan.host().send(Challenge{"00112233445566778899aabbccddeeff"});
  viewer_reads(R"({"type":"challenge","nonce":"00112233445566778899aabbccddeeff"})");
  ASSERT_TRUE(viewer.send_text(R"({"type":"auth","key_id":"K","tag":"T"})"));
  EXPECT_EQ(lan.recv(), SignalingMessage(Auth{"K", "T"}));

  lan.host().send(Offer{"v=0 offer", "OT"});
  viewer_reads(R"({"type":"offer","sdp":"v=0 offer","auth":"OT"})");
  ASSERT_TRUE(viewer.send_text(R"({"type":"answer","sdp":"v=0 answer","auth":"AT"})"));
  EXPECT_EQ(lan.recv(), SignalingMessage(Answer{"v=0 answer", "AT"}));

  for (int i = 0; i < 8; ++i) {
    const std::string line = "candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 9 typ host";
    lan.host().send(Candidate{line, "0", 0});
    viewer_reads(R"({"type":"candidate","candidate":")" + line + R"(","sdp_mid":"0","sdp_mline_index":0})");
    ASSERT_TRUE(viewer.send_text(R"({"type":"candidate","candidate":")" + line + R"(","sdp_mid":null,"sdp_mline_index":null})"));
    EXPECT_EQ(lan.recv(), SignalingMessage(Candidate{line, std::nullopt, std::nullopt}));
  }

  viewer.close();
  EXPECT_EQ(lan.recv(), std::nullopt);
  auto closed = lan.host().try_recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, SignalingError::Kind::ChannelClosed);
}

TEST(LanSignalingHost, BindingAUsedPortGivesTheBindError) {
  LanHost first;
  std::string url = first.url();
  std::string address = url.substr(5);
  LanHost second(address);
  auto result = second.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "signaling connect failed: bind " + address + ": Address already in use");
}

// The listener closes once a viewer is admitted, and the LAN loop binds the
// same address again after the session: a child the host started meanwhile
// must not hold the port.
TEST(LanSignalingHost, AChildStartedWhileListeningDoesNotKeepThePort) {
  LanHost lan;
  const std::string url = lan.url();
  quillmere_test::Process child({"sleep", "60"});
  fake_coordinator::TestWsClient viewer;
  ASSERT_EQ(viewer.connect(url), "");
  lan.host();  // admitted: the listener is closed

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
  const int error = errno;
  close(fd);
  EXPECT_TRUE(bound) << std::strerror(error);
}

TEST(LanSignalingHost, SilentClientIsDroppedAtTheDeadlineAndTheNextOneGetsIn) {
  LanHost lan("127.0.0.1:0", {.handshake_deadline = 300ms});
  std::string url = lan.url();
  auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));

  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), port});

  fake_coordinator::TestWsClient viewer;
  ASSERT_EQ(viewer.connect(url, std::nullopt, 5s), "");
  lan.host().send(Ready{});
  auto frame = viewer.read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, R"({"type":"ready"})");
}

// Silent clients hold their handshake or their admission check for as long as
// they like (an hour here); a viewer that connects after them is admitted as
// soon as its own exchange is done, and the silent ones are then closed.
TEST(LanSignalingHost, SilentClientsDoNotHoldUpAnAuthenticatingViewer) {
  std::atomic<int> challenged = 0;
  LanListenOptions options{.handshake_deadline = std::chrono::hours(1)};
  options.admit = [&challenged](SignalingHost& candidate) -> asio::awaitable<bool> {
    candidate.send(Challenge{"00112233445566778899aabbccddeeff"});
    ++challenged;
    auto answer = co_await candidate.recv();
    bool good = answer && *answer == SignalingMessage(Auth{"good", "T"});
    if (!good) candidate.send(Rejected{"session key not accepted"});
    co_return good;
  };
  LanHost lan("127.0.0.1:0", options);
  std::string url = lan.url();
  auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));

  // Two connect and never speak; one completes the WebSocket handshake and
  // never answers the challenge; one answers it wrongly.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 2; ++i) {
    silent.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), port});
  }
  fake_coordinator::TestWsClient mute;
  ASSERT_EQ(mute.connect(url), "");
  ASSERT_TRUE(mute.read());  // its challenge
  fake_coordinator::TestWsClient wrong;
  ASSERT_EQ(wrong.connect(url), "");
  ASSERT_TRUE(wrong.read());
  ASSERT_TRUE(wrong.send_text(R"({"type":"auth","key_id":"bad","tag":"T"})"));
  auto rejected = wrong.read();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->data, R"({"type":"rejected","reason":"session key not accepted"})");

  fake_coordinator::TestWsClient viewer;
  ASSERT_EQ(viewer.connect(url), "");
  auto challenge = viewer.read();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->data, R"({"type":"challenge","nonce":"00112233445566778899aabbccddeeff"})");
  ASSERT_TRUE(viewer.send_text(R"({"type":"auth","key_id":"good","tag":"T"})"));

  // Admitted while the silent clients are still connected.
  lan.host().send(Ready{});
  EXPECT_EQ(challenged.load(), 3);
  auto frame = viewer.read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, R"({"type":"ready"})");

  // The losers are closed: the mute WebSocket and both bare connections.
  EXPECT_FALSE(mute.read(std::chrono::seconds(30)));
  EXPECT_TRUE(mute.closed());
  for (auto& socket : silent) {
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

TEST(LanSignalingHost, OversizedMessageOrFloodClosesTheConnection) {
  {
    LanHost lan("127.0.0.1:0", {.max_message_bytes = 1024});
    fake_coordinator::TestWsClient viewer;
    ASSERT_EQ(viewer.connect(lan.url()), "");
    viewer.send_text(R"({"type":"offer","sdp":")" + std::string(2000, 'x') + "\"}");
    auto r = lan.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SignalingError::Kind::ChannelClosed);
  }
  {
    LanHost lan("127.0.0.1:0", {.max_queued_messages = 3});
    fake_coordinator::TestWsClient viewer;
    ASSERT_EQ(viewer.connect(lan.url()), "");
    for (int i = 0; i < 10; ++i) viewer.send_text(R"({"type":"ready"})");
    EXPECT_FALSE(viewer.read(3s));
    EXPECT_TRUE(viewer.closed());
    int received = 0;
    while (true) {
      auto r = lan.next();
      if (!r) break;
      ++received;
    }
    EXPECT_EQ(received, 3);
  }
}

// Connections that never finish, in every place the listener has or more,
// renewed as the host closes them; a viewer that connects behind them is
// admitted as soon as its own exchange is done. With the default places a
// hundred take no place from each other; a thousand from the viewer's own
// address churn through every place but never push out a viewer whose
// handshake is done; with 8 places the newest take the places of the oldest,
// and a flood from another address, churning its own places as fast as it
// can, never takes the viewer's.
TEST(LanSignalingHost, AFloodOfHalfOpenConnectionsDoesNotKeepAViewerOut) {
  struct Case {
    const char* name;
    std::size_t places;
    std::size_t flood;
    bool renew;
    const char* source;
  };
  const std::size_t places = LanListenOptions{}.max_pending_connections;
  for (const Case& c : {Case{"default places, a flood renewing what is closed", places, 100, true, "127.0.0.1"},
                        Case{"default places, a larger flood renewing what is closed", places, 1000, true, "127.0.0.1"},
                        Case{"8 places", 8, 100, false, "127.0.0.1"},
                        Case{"8 places, a renewing flood from another address", 8, 100, true, "127.0.0.2"}}) {
    SCOPED_TRACE(c.name);
    LanListenOptions options{.max_pending_connections = c.places};
    options.admit = answer_check;
    LanHost lan("127.0.0.1:0", options);
    const std::string url = lan.url();
    HalfOpenFlood flood(port_of(url), c.flood, c.renew, c.source);

    const auto start = std::chrono::steady_clock::now();
    fake_coordinator::TestWsClient viewer;
    ASSERT_EQ(viewer.connect(url, std::nullopt, 120s), "");
    auto challenge = viewer.read(120s);
    ASSERT_TRUE(challenge);
    ASSERT_TRUE(viewer.send_text(R"({"type":"auth","key_id":"good","tag":"T"})"));
    auto admitted = lan.result(120s);
    ASSERT_TRUE(admitted) << admitted.error().to_string();
    const auto delay = std::chrono::steady_clock::now() - start;
    std::cout << "[ measured ] " << c.name << ": viewer admitted "
              << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms after connecting behind "
              << flood.opened() << " half-open connections\n";
    admitted->send(Ready{});
    auto frame = viewer.read(30s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, R"({"type":"ready"})");
  }
}

// A stop while listening cancels bind(): the listener and every connection
// still in its handshake or admission check close at once, so the port is
// free for the next listen, however long the handshake and check would wait.
TEST(LanSignalingHost, CancellingBindClosesTheListenerAndEveryConnectionOnItsWayIn) {
  quillmere_base::log::Capture logs;
  LanListenOptions options{.handshake_deadline = std::chrono::hours(1)};
  options.admit = answer_check;
  auto lan = std::make_unique<LanHost>("127.0.0.1:0", options);
  const std::string url = lan->url();
  const std::string address = url.substr(5);

  const int silent = connect_to(port_of(url));
  ASSERT_GE(silent, 0);
  fake_coordinator::TestWsClient challenged;
  ASSERT_EQ(challenged.connect(url), "");
  ASSERT_TRUE(challenged.read());  // in its admission check from now on

  const auto start = std::chrono::steady_clock::now();
  lan->cancel();
  auto result = lan->result(30s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "signaling connect failed: accept on 127.0.0.1:0: Operation canceled");
  std::cout << "[ measured ] bind() returned " << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
            << " µs after the cancellation\n";

  LanHost next(address);  // the port is free at once
  EXPECT_EQ(next.url(), url);
  EXPECT_TRUE(closed_by_peer(silent, 30s));
  EXPECT_FALSE(challenged.read(30s));
  EXPECT_TRUE(challenged.closed());
  close(silent);
  EXPECT_TRUE(quillmere_test::wait_until(
      [&] { return logs.contains("closed in its admission check: the host stopped listening"); }, 10s));
}
