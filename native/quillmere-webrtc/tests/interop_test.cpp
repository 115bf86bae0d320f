// The host against real viewers over 127.0.0.1: python3-aiortc and headless
// Chromium. Every wait is bounded; the viewers are stopped by pid.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "quillmere_test/turn_server.hpp"
#include "quillmere_test/viewer_peer.hpp"
#include "quillmere_webrtc/peer_connection.hpp"
#include "util/text.hpp"

namespace quillmere_webrtc {
namespace {

using namespace std::chrono_literals;
using quillmere_test::ViewerKind;
using quillmere_test::ViewerPeer;
using nlohmann::json;

bool test_wait(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return quillmere_test::wait_until(condition, limit);
}

// The host's side of one session: the connection, its three channels and
// everything their handlers saw.
struct Host {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> ctrl, ptr, audio;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<IceCandidate> candidates;
  bool gathered = false;
  std::vector<PeerConnectionState> states;
  std::vector<DataChannelMessage> ctrl_messages;
  int opened = 0;

  explicit Host(Configuration config = loopback()) {
    auto created = PeerConnection::create(std::move(config));
    if (!created) throw std::runtime_error(created.error().to_string());
    pc = *created;
    pc->on_local_candidate([this](const std::optional<IceCandidate>& c) {
      std::lock_guard lock(mutex);
      if (c) candidates.push_back(*c);
      else gathered = true;
      changed.notify_all();
    });
    pc->on_connection_state([this](PeerConnectionState s) {
      std::lock_guard lock(mutex);
      states.push_back(s);
      changed.notify_all();
    });
    EXPECT_TRUE(pc->add_video_track());
    ctrl = *pc->create_data_channel("ctrl");
    ptr = *pc->create_data_channel("ptr", {.ordered = false, .max_packet_life_time = 40});
    audio = *pc->create_data_channel("audio", {.ordered = false, .max_packet_life_time = 50});
    for (auto* ch : {&ctrl, &ptr, &audio}) {
      (*ch)->on_open([this] {
        std::lock_guard lock(mutex);
        ++opened;
        changed.notify_all();
      });
    }
    ctrl->on_message([this](const DataChannelMessage& m) {
      std::lock_guard lock(mutex);
      ctrl_messages.push_back(m);
      changed.notify_all();
    });
  }

  static Configuration loopback() {
    Configuration c;
    c.local_addresses = {"127.0.0.1"};
    return c;
  }

  template <class P>
  bool wait(P predicate, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, predicate);
  }

  // Trickled viewer candidates so far (Chromium reports them besides its answer).
  void apply_viewer_candidates(ViewerPeer& viewer) {
    while (auto c = viewer.wait_for("candidate", 100ms)) {
      (void)pc->add_remote_candidate({(*c)["candidate"], (*c).value("sdpMid", ""), (*c).value("sdpMLineIndex", 0)});
    }
  }

  bool reached(PeerConnectionState s) { return std::ranges::find(states, s) != states.end(); }

  // Offers (after gathering, at most 2 s), applies the answer and waits for the connection.
  void connect(ViewerPeer& viewer, const std::function<std::string(std::string)>& edit_answer = {}) {
    auto offer = pc->create_offer();
    ASSERT_TRUE(offer) << offer.error().to_string();
    ASSERT_TRUE(pc->set_local_description(*offer));
    wait([&] { return gathered; }, 5s);
    viewer.send({{"type", "offer"}, {"sdp", pc->local_description()->sdp}});
    auto answer = viewer.wait_for("answer", 20s);
    ASSERT_TRUE(answer) << viewer.log_tail();
    std::string sdp = (*answer)["sdp"];
    if (edit_answer) {
      sdp = edit_answer(sdp);
      ASSERT_TRUE(pc->set_remote_description({SdpType::Answer, sdp}));
      return;
    }
    auto applied = pc->set_remote_description({SdpType::Answer, sdp});
    ASSERT_TRUE(applied) << applied.error().to_string();
    apply_viewer_candidates(viewer);
    ASSERT_TRUE(wait([&] { return reached(PeerConnectionState::Connected) && opened == 3; }, 20s))
        << "state " << to_string(pc->connection_state()) << ", channels open " << opened << "\n" << viewer.log_tail();
  }
};

void expect_channel_properties(ViewerPeer& viewer) {
  struct Expected {
    const char* label;
    bool ordered;
    json life_time;
  };
  for (const Expected& e : {Expected{"ctrl", true, nullptr}, Expected{"ptr", false, 40}, Expected{"audio", false, 50}}) {
    auto report = viewer.wait_for("channel", 10s, [&](const json& j) { return j["label"] == e.label; });
    ASSERT_TRUE(report) << e.label;
    EXPECT_EQ((*report)["ordered"], e.ordered) << e.label;
    EXPECT_EQ((*report)["maxPacketLifeTime"], e.life_time) << e.label;
    EXPECT_EQ((*report)["maxRetransmits"], nullptr) << e.label;
    EXPECT_EQ((*report)["protocol"], "") << e.label;
  }
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + 7) % 251);
  return bytes;
}

// 1,000 numbered messages and one of 33,796 bytes go out on "ctrl"; the
// viewer echoes each, so both directions are checked for order and content.
void expect_ctrl_round_trip(Host& host) {
  const std::size_t base = host.ctrl_messages.size();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(host.ctrl->send("message " + std::to_string(i)));
  const auto big = pattern(33796);
  ASSERT_TRUE(host.ctrl->send_binary(big));
  ASSERT_TRUE(host.wait([&] { return host.ctrl_messages.size() >= base + 1001; }, 20s))
      << "echoes received: " << host.ctrl_messages.size() - base;
  std::lock_guard lock(host.mutex);
  for (int i = 0; i < 1000; ++i) {
    const auto& m = host.ctrl_messages[base + static_cast<std::size_t>(i)];
    ASSERT_FALSE(m.binary);
    ASSERT_EQ(m.text(), "message " + std::to_string(i));
  }
  const auto& echoed = host.ctrl_messages[base + 1000];
  EXPECT_TRUE(echoed.binary);
  EXPECT_EQ(echoed.data, big);
}

class AiortcInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ViewerPeer::available(ViewerKind::Aiortc)) GTEST_SKIP() << "python3-aiortc not installed";
  }
};

TEST_F(AiortcInterop, ConnectsOpensTheThreeChannelsAndCarriesMessagesBothWays) {
  ViewerPeer viewer(ViewerKind::Aiortc);
  Host host;
  host.connect(viewer);
  expect_channel_properties(viewer);
  expect_ctrl_round_trip(host);

  const Stats stats = host.pc->stats();
  ASSERT_TRUE(stats.selected_pair);
  EXPECT_EQ(stats.selected_pair->local.address, "127.0.0.1");
  EXPECT_FALSE(stats.remote_fingerprint.empty());  // checked against the answer
  EXPECT_TRUE(stats.srtp_profile);                 // DTLS-SRTP keys were exported for the video track
  // aiortc refuses a DTLS peer whose certificate does not match our offer, so
  // the echoes above already show it checked ours; its state says so too.
  viewer.send({{"type", "stats"}});
  auto report = viewer.wait_for("stats", 10s);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["connectionState"], "connected");
}

TEST_F(AiortcInterop, BufferedAmountCountsWhatTheSctpStackStillHolds) {
  ViewerPeer viewer(ViewerKind::Aiortc);
  Host host;
  host.connect(viewer);
  // A cut link: nothing the host sends is acknowledged, so usrsctp keeps it.
  host.pc->set_link_impairment({.drop_outgoing = 1.0});
  const auto chunk = pattern(1000);
  const std::uint64_t before = host.pc->stats().messages_sent;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(host.audio->send_binary(chunk));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(host.ctrl->send_binary(chunk));
  // Every message has been handed to usrsctp: the channels' own queues are empty.
  ASSERT_TRUE(test_wait([&] { return host.pc->stats().messages_sent >= before + 104; }, 10s));
  EXPECT_EQ(host.ctrl->buffered_amount(), 40'000u);   // reliable: held until acknowledged
  EXPECT_GT(host.audio->buffered_amount(), 16'384u);  // the audio channel's back-pressure sees it
  // The link back: acknowledgements (and the audio's 50 ms lifetime) empty both.
  host.pc->set_link_impairment({});
  EXPECT_TRUE(test_wait([&] { return host.ctrl->buffered_amount() == 0 && host.audio->buffered_amount() == 0; }, 30s))
      << "ctrl " << host.ctrl->buffered_amount() << ", audio " << host.audio->buffered_amount();
  // Nothing held back was lost: the viewer echoes all 40 reliable messages.
  EXPECT_TRUE(host.wait([&] { return host.ctrl_messages.size() >= 40; }, 20s)) << host.ctrl_messages.size();
}

// The selected pair Chromium reports, polled until `accept` holds for it (or
// the last one seen after a generous bound).
json viewer_pair_once(ViewerPeer& viewer, const std::function<bool(const json&)>& accept) {
  json last;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    viewer.send({{"type", "stats"}});
    if (auto report = viewer.wait_for("stats", 5s)) {
      last = (*report)["pair"];
      if (accept(last)) break;
    }
    std::this_thread::sleep_for(200ms);  // between polls of a remote peer
  }
  return last;
}

// A shell command's exit status (-1 when it could not run).
int run_command(const std::string& command) {
  quillmere_test::Process process({"sh", "-c", command});
  if (!quillmere_test::wait_until([&] { return !process.running(); }, 30s)) return -1;
  return process.exit_code().value_or(-1);
}

std::string ufrag_of(const std::string& sdp) {
  const auto at = sdp.find("a=ice-ufrag:");
  if (at == std::string::npos) return {};
  return sdp.substr(at + 12, sdp.find("\r\n", at) - at - 12);
}

// The first digest byte of every fingerprint line changed.
std::string wrong_fingerprints(std::string sdp) {
  for (auto at = sdp.find("a=fingerprint:"); at != std::string::npos; at = sdp.find("a=fingerprint:", at + 1)) {
    const auto digest = sdp.find(' ', at) + 1;
    sdp.replace(digest, 2, sdp.compare(digest, 2, "00") == 0 ? "01" : "00");
  }
  return sdp;
}

TEST_F(AiortcInterop, AnAnswerWithAWrongFingerprintFailsTheConnection) {
  ViewerPeer viewer(ViewerKind::Aiortc);
  Host host;
  host.connect(viewer, wrong_fingerprints);
  ASSERT_TRUE(host.wait([&] { return host.reached(PeerConnectionState::Failed); }, 20s))
      << to_string(host.pc->connection_state());
  EXPECT_EQ(host.pc->last_error(), "DTLS fingerprint mismatch");
  EXPECT_FALSE(host.reached(PeerConnectionState::Connected));
  EXPECT_EQ(host.opened, 0);
}

TEST_F(AiortcInterop, AKilledViewerTurnsTheLinkDisconnectedThenFailed) {
  auto clock = std::make_shared<quillmere_base::ManualClock>();
  Configuration config = Host::loopback();
  config.clock = clock;
  config.disconnected_after = 3s;
  config.failed_after = 10s;
  ViewerPeer viewer(ViewerKind::Aiortc);
  Host host(config);
  host.connect(viewer);
  viewer.kill_now();

  clock->advance(2900ms);
  clock->advance(100ms);
  ASSERT_TRUE(host.wait([&] { return host.reached(PeerConnectionState::Disconnected); }, 5s));
  EXPECT_EQ(host.pc->ice_connection_state(), IceConnectionState::Disconnected);
  EXPECT_FALSE(host.reached(PeerConnectionState::Failed));
  clock->advance(7s);
  ASSERT_TRUE(host.wait([&] { return host.reached(PeerConnectionState::Failed); }, 5s));
  EXPECT_EQ(host.pc->ice_connection_state(), IceConnectionState::Failed);
}

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

bool thread_named(const std::string& name) {
  bool found = false;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string text;
      if (std::getline(comm, text) && text == name) found = true;
    }
    closedir(d);
  }
  return found;
}

TEST_F(AiortcInterop, ConnectCloseCyclesLeaveNoThreadOrDescriptorBehind) {
  ViewerPeer viewer(ViewerKind::Aiortc);
  auto cycle = [&] {
    {
      Host host;
      host.connect(viewer);
      ASSERT_TRUE(host.ctrl->send("ping"));
      ASSERT_TRUE(host.wait([&] { return !host.ctrl_messages.empty(); }, 10s));
      host.pc->close();
    }
    viewer.send({{"type", "reset"}});
    ASSERT_TRUE(viewer.wait_for("reset", 10s));
    while (viewer.wait_for("channel", 0ms) || viewer.wait_for("state", 0ms) || viewer.wait_for("channel-closed", 0ms)) {
    }
  };
  cycle();  // the first one sets up what lives for the process (GLib, OpenSSL, usrsctp)
  ASSERT_FALSE(HasFatalFailure());
  // The network thread ends with the last connection; what lives for the process
  // (usrsctp's iterator thread, GLib's and OpenSSL's state) stays and is the baseline.
  EXPECT_TRUE(quillmere_test::wait_until([] { return !thread_named("qm-webrtc-net"); }, 5s));
  const std::size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    cycle();
    ASSERT_FALSE(HasFatalFailure()) << "cycle " << i;
  }
  EXPECT_TRUE(quillmere_test::wait_until(
      [&] { return entries("/proc/self/task") == threads && entries("/proc/self/fd") == fds; }, 5s))
      << "threads " << entries("/proc/self/task") << " (was " << threads << "), fds " << entries("/proc/self/fd")
      << " (was " << fds << ")";
}

// OpenSSL's trust store for the TLS relay: the test's own certificate.
class TrustedCertificate {
 public:
  explicit TrustedCertificate(const std::filesystem::path& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedCertificate() {
    if (previous_) setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> previous_;
};

TEST_F(AiortcInterop, RelayOnlyThroughCoturnOverUdpTcpAndTls) {
  if (!quillmere_test::TurnServer::available()) GTEST_SKIP() << "coturn or openssl not installed";
  quillmere_test::TurnServer turn;
  TrustedCertificate trusted(turn.ca_file());
  for (const std::string& url : {turn.url(), turn.tcp_url(), turn.tls_url()}) {
    SCOPED_TRACE(url);
    Configuration config = Host::loopback();
    config.ice_transport_policy = IceTransportPolicy::Relay;
    config.ice_servers = {{{url}, turn.user(), turn.password()}};
    ViewerPeer viewer(ViewerKind::Aiortc);
    Host host(config);
    host.connect(viewer);
    ASSERT_FALSE(HasFatalFailure());
    {
      std::lock_guard lock(host.mutex);
      EXPECT_FALSE(host.candidates.empty());
      for (const auto& c : host.candidates) EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
    }
    const Stats stats = host.pc->stats();
    ASSERT_TRUE(stats.selected_pair);
    EXPECT_EQ(stats.selected_pair->local.type, CandidateType::Relay);
    expect_ctrl_round_trip(host);
    viewer.send({{"type", "stats"}});
    auto seen = viewer.wait_for("stats", 10s);
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["pair"]["remote"], "relay");
  }
}

TEST_F(AiortcInterop, ATlsRelayWhoseCertificateIsNotTrustedGivesNoCandidate) {
  if (!quillmere_test::TurnServer::available()) GTEST_SKIP() << "coturn or openssl not installed";
  quillmere_test::TurnServer turn;
  TrustedCertificate trusted("/nonexistent/quillmere-test-ca.pem");
  Configuration config = Host::loopback();
  config.ice_transport_policy = IceTransportPolicy::Relay;
  config.ice_servers = {{{turn.tls_url()}, turn.user(), turn.password()}};
  Host host(config);
  ASSERT_TRUE(host.pc->set_local_description(*host.pc->create_offer()));
  // libnice does not end gathering when its TCP relay connection is closed,
  // so this waits for a candidate that must not come: a slow machine can only
  // make the check pass later, never fail it wrongly. With the certificate
  // trusted, the same relay gives its candidate within this time (above).
  EXPECT_FALSE(host.wait([&] { return !host.candidates.empty(); }, 15s)) << host.candidates.front().candidate;
}

class ChromiumInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ViewerPeer::available(ViewerKind::Chromium)) GTEST_SKIP() << "chromium not installed";
  }
};

TEST_F(ChromiumInterop, ConnectsWithBothFingerprintsVerifiedAndCarriesMessagesBothWays) {
  ViewerPeer viewer(ViewerKind::Chromium);
  ASSERT_TRUE(viewer.wait_for("ready", 30s)) << viewer.log_tail();
  Host host;
  host.connect(viewer);
  expect_channel_properties(viewer);
  expect_ctrl_round_trip(host);

  viewer.send({{"type", "stats"}});
  auto stats = viewer.wait_for("stats", 10s);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["dtlsState"], "connected");
  // Chromium saw the certificate our offer named; we saw the one its answer named.
  const Stats ours = host.pc->stats();
  EXPECT_EQ(text::to_lower((*stats).value("remoteFingerprint", "")), text::to_lower(ours.local_fingerprint));
  EXPECT_FALSE(ours.remote_fingerprint.empty());
  ASSERT_TRUE(ours.selected_pair);
  EXPECT_EQ((*stats)["pair"]["remote"], to_string(ours.selected_pair->local.type));
}

TEST_F(ChromiumInterop, IceRestartGetsNewCredentialsAndTheChannelsKeepWorking) {
  ViewerPeer viewer(ViewerKind::Chromium);
  ASSERT_TRUE(viewer.wait_for("ready", 30s)) << viewer.log_tail();
  Host host;
  host.connect(viewer);
  const std::string first_offer = host.pc->local_description()->sdp;
  const std::string first_answer = host.pc->remote_description()->sdp;

  auto restart = host.pc->create_offer({.ice_restart = true});
  ASSERT_TRUE(restart);
  ASSERT_TRUE(host.pc->set_local_description(*restart));
  const std::string second_offer = host.pc->local_description()->sdp;
  EXPECT_NE(ufrag_of(second_offer), ufrag_of(first_offer));
  viewer.send({{"type", "offer"}, {"sdp", second_offer}});
  auto answer = viewer.wait_for("answer", 20s);
  ASSERT_TRUE(answer) << viewer.log_tail();
  EXPECT_NE(ufrag_of((*answer)["sdp"]), ufrag_of(first_answer));
  auto applied = host.pc->set_remote_description({SdpType::Answer, (*answer)["sdp"]});
  ASSERT_TRUE(applied) << applied.error().to_string();
  host.apply_viewer_candidates(viewer);
  ASSERT_TRUE(test_wait([&] { return host.pc->ice_connection_state() == IceConnectionState::Connected; }, 20s));

  expect_ctrl_round_trip(host);
  // "connected" alone would hold for the old pair too: Chromium's selected
  // pair must belong to the new generation (the host side carries its ufrag).
  const json pair =
      viewer_pair_once(viewer, [&](const json& p) { return p.value("remoteUfrag", "") == ufrag_of(second_offer); });
  EXPECT_EQ(pair.value("remoteUfrag", ""), ufrag_of(second_offer)) << pair.dump();
}

// Inside a network namespace of its own (see AddressChangeInANamespace).
TEST_F(ChromiumInterop, AHostWhoseAddressChangedIsReachedAtItsNewAddressAfterARestart) {
  if (!std::getenv("QM_IN_NETNS")) GTEST_SKIP() << "runs inside the namespace AddressChangeInANamespace makes";
  // Loopback only, and no 127.0.0.0/8 route: an address on `lo` is local only
  // while its own /32 entry exists, so removing it really takes it away.
  for (const char* command : {"ip link set lo up", "ip addr del 127.0.0.1/8 dev lo", "ip addr add 127.0.0.1/32 dev lo",
                              "ip addr add 127.0.0.2/32 dev lo"}) {
    ASSERT_EQ(run_command(command), 0) << command;
  }
  ViewerPeer viewer(ViewerKind::Chromium);
  ASSERT_TRUE(viewer.wait_for("ready", 30s)) << viewer.log_tail();
  Configuration config;
  config.local_addresses = {"127.0.0.2", "127.0.0.3"};  // .3 does not exist yet
  Host host(config);
  host.connect(viewer);
  ASSERT_FALSE(HasFatalFailure());
  json pair = viewer_pair_once(viewer, [](const json& p) { return p.value("remoteAddress", "") == "127.0.0.2"; });
  ASSERT_EQ(pair.value("remoteAddress", ""), "127.0.0.2") << pair.dump();

  // The host's address changes under the running session.
  ASSERT_EQ(run_command("ip addr del 127.0.0.2/32 dev lo"), 0);
  ASSERT_EQ(run_command("ip addr add 127.0.0.3/32 dev lo"), 0);
  {
    std::lock_guard lock(host.mutex);
    host.gathered = false;
  }
  auto restart = host.pc->create_offer({.ice_restart = true});
  ASSERT_TRUE(restart);
  ASSERT_TRUE(host.pc->set_local_description(*restart));
  ASSERT_TRUE(host.wait([&] { return host.gathered; }, 10s));
  const std::string offer = host.pc->local_description()->sdp;
  EXPECT_NE(offer.find(" 127.0.0.3 "), std::string::npos) << offer;  // gathered afresh
  EXPECT_EQ(offer.find(" 127.0.0.2 "), std::string::npos) << offer;
  viewer.send({{"type", "offer"}, {"sdp", offer}});
  auto answer = viewer.wait_for("answer", 20s);
  ASSERT_TRUE(answer) << viewer.log_tail();
  auto applied = host.pc->set_remote_description({SdpType::Answer, (*answer)["sdp"]});
  ASSERT_TRUE(applied) << applied.error().to_string();
  host.apply_viewer_candidates(viewer);

  pair = viewer_pair_once(viewer, [&](const json& p) { return p.value("remoteAddress", "") == "127.0.0.3"; });
  EXPECT_EQ(pair.value("remoteAddress", ""), "127.0.0.3") << pair.dump();
  EXPECT_EQ(pair.value("remoteUfrag", ""), ufrag_of(offer)) << pair.dump();
  const Stats stats = host.pc->stats();
  ASSERT_TRUE(stats.selected_pair);
  EXPECT_EQ(stats.selected_pair->local.address, "127.0.0.3");
  expect_ctrl_round_trip(host);
}

// Re-runs the test above as root of a private user and network namespace
// (unshare -rn), so its address changes touch nothing outside.
TEST_F(ChromiumInterop, AddressChangeInANamespace) {
  if (std::getenv("QM_IN_NETNS")) GTEST_SKIP() << "already inside the namespace";
  if (!quillmere_test::have_program("unshare") || !quillmere_test::have_program("ip")) {
    GTEST_SKIP() << "unshare or ip not installed";
  }
  if (run_command("unshare -rn true") != 0) {
    GTEST_SKIP() << "unprivileged user and network namespaces are not available on this machine";
  }
  quillmere_test::TempDir dir;
  quillmere_test::ProcessOptions options;
  options.env["QM_IN_NETNS"] = "1";
  options.log = dir.path() / "namespace.out";
  quillmere_test::Process child(
      {"unshare", "-rn", std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=ChromiumInterop.AHostWhoseAddressChangedIsReachedAtItsNewAddressAfterARestart"},
      options);
  ASSERT_TRUE(quillmere_test::wait_until([&] { return !child.running(); }, 200s));
  std::ifstream log(*options.log);
  const std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(child.exit_code(), 0) << output.substr(output.size() > 6000 ? output.size() - 6000 : 0);
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos)
      << output.substr(output.size() > 6000 ? output.size() - 6000 : 0);
}

}  // namespace
}  // namespace quillmere_webrtc
