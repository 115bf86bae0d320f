// How a media session's set-up ends when the viewer does not play along, and
// how the LAN loop goes on: the host video engine over the simulated screen
// and encoder serves viewers that speak only signalling (their WebSocket on
// the LAN, or the fake coordinator's relay), over 127.0.0.1. Waits are
// scaled through SessionSettings; every wait here is on a log line or a
// socket event with a generous bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>

#include "fake_coordinator/server.hpp"
#include "fake_coordinator/signal_relay.hpp"
#include "fake_coordinator/ws_client.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_capture/sim/sim_screen.hpp"
#include "quillmere_codec/sim/fake_encoder.hpp"
#include "quillmere_network/cloud_signaling.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_network/media.hpp"
#include "quillmere_network/media_spawn.hpp"
#include "quillmere_test/own_process.hpp"
#include "quillmere_test/ports.hpp"
#include "quillmere_test/process.hpp"

// The engine's media and forwarder threads may still hold their OpenSSL
// state when the test process exits.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace hv = quillmere_network::host_video;
namespace media = quillmere_network::media;
namespace sig = quillmere_network::signaling;
namespace lan_auth = quillmere_network::lan_auth;
namespace cloud = quillmere_network::cloud_signaling;
using lan_auth::MacPurpose;

// An answer that the host takes for its offer (the video line first, the data
// line second) and that never leads to a connection: no candidates, and no
// peer behind its credentials.
constexpr std::string_view kDeadEndAnswer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ab1/\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=fingerprint:sha-256 "
    "9A:2B:AE:9F:B2:DB:5D:8E:D3:40:E1:72:12:93:9B:54:D4:90:02:27:96:28:4E:2D:8F:D6:0C:0E:A2:0C:3B:74\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ab1/\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=fingerprint:sha-256 "
    "9A:2B:AE:9F:B2:DB:5D:8E:D3:40:E1:72:12:93:9B:54:D4:90:02:27:96:28:4E:2D:8F:D6:0C:0E:A2:0C:3B:74\r\n"
    "a=setup:active\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n";

// True when a listening socket can be bound to the port on 127.0.0.1 now.
bool port_free(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
  close(fd);
  return bound;
}

// A LAN viewer's signalling, without WebRTC: proves its session key and
// reads the host's offer, then does what each test makes it do.
class LanSignals {
 public:
  // "" once the challenge is answered with a proof of `key`.
  std::string prove(std::uint16_t port, const lan_auth::SessionKey& key) {
    if (auto error = challenged(port); !error.empty()) return error;
    key_ = key;
    send(sig::Auth{key.id(), key.tag(MacPurpose::Auth, nonce_, "")});
    return "";
  }
  // "" once connected and challenged; the viewer then says nothing.
  std::string challenged(std::uint16_t port) {
    if (auto error = ws_.connect("ws://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, 60s); !error.empty())
      return error;
    auto frame = ws_.read(60s);
    if (!frame) return "no challenge";
    auto challenge = sig::parse_signaling_message(frame->data);
    if (!challenge || !std::holds_alternative<sig::Challenge>(*challenge)) return "not a challenge: " + frame->data;
    nonce_ = std::get<sig::Challenge>(*challenge).nonce;
    return "";
  }
  // The offer's SDP, once one with a valid tag comes.
  std::optional<std::string> offer() {
    while (auto frame = ws_.read(60s)) {
      auto message = sig::parse_signaling_message(frame->data);
      const auto* offer = message ? std::get_if<sig::Offer>(&*message) : nullptr;
      if (offer && offer->auth && key_->verify(MacPurpose::Offer, nonce_, offer->sdp, *offer->auth)) return offer->sdp;
    }
    return std::nullopt;
  }
  std::string tag(std::string_view sdp) const { return key_->tag(MacPurpose::Answer, nonce_, sdp); }
  void send(const sig::SignalingMessage& message) { ws_.send_text(sig::to_json(message)); }
  fake_coordinator::TestWsClient& ws() { return ws_; }

 private:
  fake_coordinator::TestWsClient ws_;
  std::optional<lan_auth::SessionKey> key_;
  std::string nonce_;
};

class SessionSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("STUN_URLS", "", 1);  // no public STUN server: loopback only
    setenv("QUILLMERE_PORT_MAPPING", "0", 1);
    setenv("PULSE_SERVER", ("unix:" + (home_.path() / "no-pulse").string()).c_str(), 1);
    settings_.local_addresses = {"127.0.0.1"};
    settings_.gather_wait = 100ms;
    settings_.answer_wait = 2s;
    settings_.connect_wait = 1s;
    media::set_session_settings(settings_);

    auto engine = hv::HostVideoEngine::start(quillmere_codec::profile::NetworkProfile::Lan, backends());
    ASSERT_TRUE(engine) << engine.error();
    engine_ = *engine;
    lan_auth::authorize_session_key(key_, 1h);
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& record : logs_.records())
        std::cerr << record.target << ": " << record.message.substr(0, 300) << "\n";
    }
    if (engine_) engine_->stop_media();
    // The media thread's last line: its session ended, or ended in an error.
    if (spawned_) quillmere_test::wait_until([&] { return logs_.contains("WebRTC media session e"); }, 30s);
    engine_.reset();
    lan_auth::revoke_session_keys();
    media::set_session_settings({});
  }

  hv::EngineBackends backends() {
    hv::EngineBackends b;
    b.pipeline.clock = quillmere_base::Clock::system();
    b.pipeline.make_capture = [screen = screen_, clock = b.pipeline.clock] {
      return quillmere_capture::sim::make_sim_backend(screen, clock);
    };
    b.pipeline.make_encoder =
        quillmere_codec::sim::fake_encoder_factory(std::make_shared<quillmere_codec::sim::FakeEncoderScript>());
    b.pipeline.check_permission = [] { return quillmere_base::Result<void, quillmere_capture::CaptureError>{}; };
    b.main_display_size = [] { return std::optional(std::pair(1280u, 720u)); };
    b.fit.screen_locked = [] { return false; };
    b.fit.session_started = [] {};
    b.fit.session_ended = [] {};
    b.fit.save_window_frames = [] { return std::optional(0); };
    b.fit.fit_windows_to_display = [](std::uint32_t) { return std::optional(0); };
    b.fit.restore_windows = [] { return 0; };
    b.fit.set_pointer_display = [](std::optional<std::uint32_t>) {};
    b.fit.relay_bitrate_cap = [] { return 0u; };
    b.fit.set_audio_preference = [](std::uint8_t) {};
    b.fit.set_audio_relayed = [](bool) {};
    b.fit.clock = quillmere_base::Clock::system();
    b.viewer = std::make_shared<hv::ViewerState>();
    return b;
  }

  void start_lan() {
    port_ = quillmere_test::free_port();
    address_ = "127.0.0.1:" + std::to_string(port_);
    spawned_ = true;
    hv::spawn_lan_media(engine_, address_);
    ASSERT_TRUE(wait_listens(1));
  }

  std::size_t count_logs(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& record : logs_.records()) n += record.message.find(text) != std::string::npos;
    return n;
  }
  // Waits until the listener has listened `times` times.
  bool wait_listens(std::size_t times) {
    return quillmere_test::wait_until([&] { return count_logs("signaling host listening on " + address_) >= times; },
                                      60s);
  }
  bool wait_log(const std::string& text, std::size_t times = 1) {
    return quillmere_test::wait_until([&] { return count_logs(text) >= times; }, 60s);
  }

  quillmere_base::log::Capture logs_;
  quillmere_test::TempDir home_;
  std::shared_ptr<quillmere_capture::sim::SimScreen> screen_ = std::make_shared<quillmere_capture::sim::SimScreen>();
  media::SessionSettings settings_;
  std::shared_ptr<hv::HostVideoEngine> engine_;
  lan_auth::SessionKey key_ = lan_auth::SessionKey::generate();
  std::uint16_t port_ = 0;
  std::string address_;
  bool spawned_ = false;
};

// ---- the LAN: answer and connection waits --------------------------------------------

// One viewer after another, each failing the set-up its own way: every way is
// logged with its text, and the listener goes on.
TEST_F(SessionSetUp, EveryWayAnAnswerOrConnectionFailsIsLoggedAndTheListenerGoesOn) {
  start_lan();
  // Still in its key check when the first viewer gets in: closed, and said so.
  LanSignals mute;
  ASSERT_EQ(mute.challenged(port_), "");

  using Viewer = std::function<void(LanSignals&, const std::string& offer)>;
  struct Case {
    const char* name;
    Viewer viewer;
    std::string line;
  };
  const std::string lan_error = "LAN media session error: ";
  const Case cases[] = {
      {"nothing but messages the host does not wait for",
       [](LanSignals& v, const std::string& offer) {
         v.send(sig::Ready{});
         v.send(sig::Offer{offer, std::nullopt});
         v.send(sig::Candidate{"candidate:1 1 udp 2122260223 127.0.0.1 9 typ host", "0", 0});
       },
       lan_error + "media signaling: viewer sent no answer within 2s; listening again in 1s"},
      {"gone before answering", [](LanSignals& v, const std::string&) { v.ws().close(); },
       lan_error + "media signaling: client disconnected; listening again in 1s"},
      {"an answer without a tag",
       [](LanSignals& v, const std::string&) {
         v.send(sig::Answer{std::string(kDeadEndAnswer), std::nullopt});
       },
       "rejected LAN viewer: answer not signed with the session key"},
      {"an answer tagged over another text",
       [](LanSignals& v, const std::string&) {
         v.send(sig::Answer{std::string(kDeadEndAnswer), v.tag("v=0\r\n")});
       },
       "rejected LAN viewer: answer not signed with the session key"},
      {"a signed answer that is no answer",
       [](LanSignals& v, const std::string&) {
         v.send(sig::Answer{"v=0\r\n", v.tag("v=0\r\n")});
       },
       lan_error + "webrtc: invalid answer: no origin line; listening again in 1s"},
      {"a signed answer that never connects",
       [](LanSignals& v, const std::string&) {
         v.send(sig::Answer{std::string(kDeadEndAnswer), v.tag(kDeadEndAnswer)});
       },
       lan_error + "media connection timed out; listening again in 1s"},
  };
  std::size_t listens = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LanSignals viewer;
    ASSERT_EQ(viewer.prove(port_, key_), "");
    auto offer = viewer.offer();
    ASSERT_TRUE(offer);
    const auto answered = Clock::now();
    c.viewer(viewer, *offer);
    ASSERT_TRUE(wait_log(c.line));
    if (c.line.find("timed out") != std::string::npos) {
      // Not before the deadline, whatever state the connection went through.
      EXPECT_GE(Clock::now() - answered, *settings_.connect_wait);
    }
    ASSERT_TRUE(wait_listens(++listens)) << "the listener did not listen again";
  }

  EXPECT_TRUE(logs_.contains("closed in its admission check: another viewer was admitted"));
  EXPECT_FALSE(logs_.contains("viewer did not answer the challenge"));
  EXPECT_FALSE(mute.ws().read(30s));
  EXPECT_TRUE(mute.ws().closed());
}

// Through the coordinator's relay the connection wait is the mode's 30 s,
// after which the host names the likely cause (scaled here).
TEST_F(SessionSetUp, ACoordinatorSessionThatNeverConnectsEndsWithNatTraversalFailed) {
  const std::string host_id = "11111111-2222-4333-8444-555555555555";
  const std::string viewer_id = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  fake_coordinator::Server server;
  fake_coordinator::SignalRelay relay(server);
  server.start();
  relay.add_local_device(viewer_id);
  cloud::CloudSignalingConfig config;
  config.coordinator_base_url = "http://127.0.0.1:" + std::to_string(server.port());
  config.token = "host-token";
  config.local_device_id = *cloud::Uuid::parse(host_id);
  config.peer_device_id = *cloud::Uuid::parse(viewer_id);

  spawned_ = true;
  hv::spawn_cloud_media(engine_, config);
  ASSERT_TRUE(relay.wait_inbox(viewer_id, 1, 60s));
  auto offer = cloud::read_payload(relay.inbox(viewer_id).front());
  ASSERT_TRUE(offer && std::holds_alternative<cloud::RelayOffer>(*offer));
  // Over the relay the answer carries no tag.
  ASSERT_TRUE(
      relay.send_from(viewer_id, host_id, cloud::write_payload(cloud::RelayAnswer{std::string(kDeadEndAnswer)})));
  EXPECT_TRUE(wait_log("WebRTC media session error: NAT traversal failed — check STUN/TURN config"));
}

// ---- stopping ----------------------------------------------------------------------

// A stop while the LAN session listens, with one connection in its handshake
// and one in its key check: the listener, the handshake and the check close
// as the stop is seen, so the port is free by the time the session's runner
// returns, and nobody is reported rejected.
TEST_F(SessionSetUp, AStopWhileListeningFreesThePortAndEndsTheKeyChecksAtOnce) {
  settings_.key_wait = 1h;
  media::set_session_settings(settings_);
  port_ = quillmere_test::free_port();
  address_ = "127.0.0.1:" + std::to_string(port_);
  auto hooks = engine_->begin_media({});
  auto stop = hooks.stop;
  hv::MediaRuntime runtime;
  auto session = media::run_media_host(hooks, address_, engine_->frames(), engine_->fps(), runtime.executors());
  auto ran = std::async(std::launch::async, [&] { return hv::run_until_cancelled(runtime, stop, std::move(session)); });
  ASSERT_TRUE(wait_listens(1));

  const int half_open = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_);
  ASSERT_EQ(connect(half_open, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  LanSignals checked;
  ASSERT_EQ(checked.challenged(port_), "");

  const auto start = Clock::now();
  stop->store(true);
  ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
  const auto took = Clock::now() - start;
  const auto result = ran.get();
  const bool free = port_free(port_);  // before the run time goes
  // Whichever saw the stop first: the runner (cancelled) or the session (stopped).
  EXPECT_TRUE(!result || (*result && **result == media::MediaSessionEnd::Stopped));
  EXPECT_TRUE(free) << "the listener outlived the stop";
  std::cout << "[ measured ] the stopped LAN session returned "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the stop\n";

  EXPECT_FALSE(checked.ws().read(30s));
  EXPECT_TRUE(checked.ws().closed());
  pollfd p{half_open, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 30'000), 1);
  close(half_open);
  EXPECT_TRUE(wait_log("closed in its admission check: the host stopped listening"));
  EXPECT_FALSE(logs_.contains("rejected LAN viewer"));

  // Hosting started again listens on the address at once.
  spawned_ = true;
  hv::spawn_lan_media(engine_, address_);
  ASSERT_TRUE(wait_listens(2));
  EXPECT_FALSE(logs_.contains("listening again in 1s"));
}

// ---- what repeated sessions leave behind -------------------------------------------

// Every LAN session builds a peer connection, its channels, its tasks and its
// trickle; sessions that end in their set-up, one after another, leave no
// thread or descriptor behind.
TEST_F(SessionSetUp, RepeatedSessionsLeaveNoThreadOrDescriptorBehind) {
  start_lan();
  std::size_t listens = 1;
  auto session = [&] {
    LanSignals viewer;
    ASSERT_EQ(viewer.prove(port_, key_), "");
    ASSERT_TRUE(viewer.offer());
    viewer.send(sig::Answer{std::string(kDeadEndAnswer), std::nullopt});  // refused: unsigned
    ASSERT_TRUE(wait_listens(++listens));
  };
  session();  // sets up what lives for the process (OpenSSL, GLib, usrsctp)
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(quillmere_test::wait_until([] { return !quillmere_test::has_thread_named("qm-webrtc-net"); }, 30s));
  const std::size_t threads = quillmere_test::thread_count(), fds = quillmere_test::descriptor_count();
  const auto open_before = quillmere_test::open_descriptors();
  for (int i = 0; i < 15; ++i) {
    session();
    ASSERT_FALSE(HasFatalFailure()) << "session " << i;
  }
  EXPECT_TRUE(quillmere_test::wait_until(
      [&] { return quillmere_test::thread_count() == threads && quillmere_test::descriptor_count() == fds; }, 30s))
      << "threads " << quillmere_test::thread_count() << " (was " << threads << "), descriptors now "
      << quillmere_test::open_descriptors() << "before " << open_before;
}

}  // namespace
