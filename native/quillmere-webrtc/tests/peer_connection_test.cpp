// The peer connection without a remote peer: offers, refused answers and
// candidates, link-local addresses. ICE is pinned to loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quillmere_test/process.hpp"

#include <nice/agent.h>

#include "ice/candidate.hpp"
#include "ice/ice_agent.hpp"
#include "quillmere_webrtc/peer_connection.hpp"

namespace quillmere_webrtc {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<PeerConnection> make(std::vector<std::string> addresses = {"127.0.0.1"}) {
  Configuration config;
  config.local_addresses = std::move(addresses);
  auto pc = PeerConnection::create(config);
  EXPECT_TRUE(pc) << pc.error().to_string();
  return *pc;
}

TEST(PeerConnection, GarbageAnswersAreRefusedAndTheOfferStaysPending) {
  auto pc = make();
  ASSERT_TRUE(pc->add_video_track());
  ASSERT_TRUE(pc->create_data_channel("ctrl"));
  auto offer = pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(pc->set_local_description(*offer));
  for (std::string_view garbage : {"", "v=0", "\xff\xfe\x00garbage", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=audio 0 RTP/AVP 0\r\n"}) {
    auto r = pc->set_remote_description({SdpType::Answer, std::string(garbage)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidSdp) << r.error().to_string();
  }
  EXPECT_EQ(pc->signaling_state(), SignalingState::HaveLocalOffer);
  EXPECT_FALSE(pc->set_remote_description({SdpType::Offer, offer->sdp}));
}

// The addresses of the candidates gathered for an offer, once gathering ends.
std::vector<std::string> gathered_addresses(PeerConnection& pc) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> addresses;
  bool gathered = false;
  pc.on_local_candidate([&](const std::optional<IceCandidate>& c) {
    std::lock_guard lock(mutex);
    if (!c) {
      gathered = true;
    } else if (auto parsed = ice::parse_candidate(c->candidate)) {
      addresses.push_back(parsed->address);
    } else {
      ADD_FAILURE() << "unparsable candidate " << c->candidate;
    }
    done.notify_all();
  });
  EXPECT_TRUE(pc.create_data_channel("ctrl"));
  auto applied = pc.set_local_description(*pc.create_offer());
  EXPECT_TRUE(applied) << applied.error().to_string();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, 30s, [&] { return gathered; })) << "gathering did not end";
  pc.on_local_candidate(nullptr);
  return addresses;
}

TEST(PeerConnection, LinkLocalAddressesNeverAppearInACandidate) {
  auto pc = make({"169.254.7.7", "127.0.0.1", "fe80::1"});
  const auto addresses = gathered_addresses(*pc);
  ASSERT_FALSE(addresses.empty());
  for (const auto& address : addresses) EXPECT_EQ(address, "127.0.0.1");
  const std::string sdp = pc->local_description()->sdp;
  EXPECT_EQ(sdp.find("169.254."), std::string::npos);
  EXPECT_EQ(sdp.find("fe80:"), std::string::npos);
  EXPECT_NE(sdp.find("a=end-of-candidates"), std::string::npos);

  // Only link-local addresses: nothing to gather with.
  Configuration only_link_local;
  only_link_local.local_addresses = {"169.254.7.7"};
  auto refused = PeerConnection::create(only_link_local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "no usable local address for ICE");
}

// Without pinned addresses every interface address takes part, loopback
// included: on a machine (or network namespace) whose only interface is
// loopback, a viewer on the same machine has nothing else to reach.
TEST(PeerConnection, LoopbackTakesPartWhenNoAddressIsPinned) {
  auto pc = make({});
  const auto addresses = gathered_addresses(*pc);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end())
      << ::testing::PrintToString(addresses);
}

TEST(PeerConnection, RelayOnlyNeedsATurnServer) {
  Configuration config;
  config.local_addresses = {"127.0.0.1"};
  config.ice_transport_policy = IceTransportPolicy::Relay;
  auto pc = PeerConnection::create(config);
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().to_string(), "relay-only policy without a usable TURN server");
}

TEST(PeerConnection, ChannelOptionsAreChecked) {
  auto pc = make();
  auto both = pc->create_data_channel("x", {.max_packet_life_time = 40, .max_retransmits = 2});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), ErrorKind::InvalidArgument);
  auto channel = pc->create_data_channel("ctrl");
  ASSERT_TRUE(channel);
  EXPECT_EQ((*channel)->state(), DataChannelState::Connecting);
  EXPECT_FALSE((*channel)->send("too early"));  // not open yet
  pc->close();
  EXPECT_EQ((*channel)->state(), DataChannelState::Closed);
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::Closed);
  EXPECT_FALSE(pc->create_offer());
}

// The ICE side of a viewer, and nothing more: a controlled libnice agent on
// 127.0.0.1 with a GLib loop of its own. It answers the host's checks but
// never checks itself (it is not told the host's candidates), so the host
// reaches it only through the candidates it is given.
class ViewerIce {
 public:
  ViewerIce() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    agent_ = nice_agent_new_full(context_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
    g_object_set(agent_, "controlling-mode", FALSE, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, "127.0.0.1");
    nice_agent_add_local_address(agent_, &local);
    stream_ = nice_agent_add_stream(agent_, 1);
    nice_agent_attach_recv(agent_, stream_, 1, context_, &ViewerIce::ignore, nullptr);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&ViewerIce::gathered), this);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    nice_agent_gather_candidates(agent_, stream_);
    EXPECT_TRUE(quillmere_test::wait_until([this] { return gathered_.load(); }, std::chrono::seconds(30)));
  }
  ~ViewerIce() {
    g_main_loop_quit(loop_);
    thread_.join();
    nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
    g_object_unref(agent_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::string ufrag() const { return credentials().first; }
  // Its candidates as a viewer trickles them: "candidate:…" naming its ufrag.
  std::vector<IceCandidate> candidates() const {
    std::vector<IceCandidate> out;
    GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
    for (GSList* i = list; i; i = i->next) {
      auto c = ice::from_nice(*static_cast<NiceCandidate*>(i->data));
      c.ufrag = ufrag();
      out.push_back({ice::format_candidate(c), "0", 0});
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return out;
  }
  std::uint16_t port() const { return ice::parse_candidate(candidates().front().candidate)->port; }

  // Takes the host's credentials from its offer; returns the answer, with no
  // candidate in it.
  std::string answer(const std::string& offer) {
    nice_agent_set_remote_credentials(agent_, stream_, sdp_value(offer, "a=ice-ufrag:").c_str(),
                                      sdp_value(offer, "a=ice-pwd:").c_str());
    const auto [ufrag, pwd] = credentials();
    const std::string ice = "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
    const std::string fingerprint =
        "a=fingerprint:sha-256 "
        "9A:2B:AE:9F:B2:DB:5D:8E:D3:40:E1:72:12:93:9B:54:D4:90:02:27:96:28:4E:2D:8F:D6:0C:0E:A2:0C:"
        "3B:74\r\na=setup:active\r\n";
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n" +
           ice + fingerprint +
           "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" +
           ice + fingerprint + "a=mid:1\r\na=sctp-port:5000\r\n";
  }

 private:
  static void ignore(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}
  static void gathered(NiceAgent*, guint, gpointer self) { static_cast<ViewerIce*>(self)->gathered_ = true; }
  static std::string sdp_value(const std::string& sdp, const std::string& attribute) {
    const auto at = sdp.find(attribute) + attribute.size();
    return sdp.substr(at, sdp.find("\r\n", at) - at);
  }
  std::pair<std::string, std::string> credentials() const {
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
    std::pair<std::string, std::string> out{ufrag, pwd};
    g_free(ufrag);
    g_free(pwd);
    return out;
  }

  GMainContext* context_;
  GMainLoop* loop_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::atomic<bool> gathered_{false};
  std::thread thread_;
};

// The viewer's port on the host's selected pair, once there is one.
bool selects(PeerConnection& pc, std::uint16_t viewer_port) {
  return quillmere_test::wait_until(
      [&] {
        const auto pair = pc.stats().selected_pair;
        return pair && pair->remote.port == viewer_port;
      },
      std::chrono::seconds(30));
}

// A viewer answers and trickles side by side: its candidates can come ahead
// of the answer that gives their credentials, the first one or an ICE
// restart's. The host holds them and uses them with that answer; here they
// are the only way it can reach the viewer.
TEST(PeerConnection, ViewerCandidatesAheadOfTheirAnswerAreHeldAndUsedWithIt) {
  auto pc = make();
  ASSERT_TRUE(pc->add_video_track());
  ASSERT_TRUE(pc->create_data_channel("ctrl"));
  auto offer = pc->create_offer();
  ASSERT_TRUE(pc->set_local_description(*offer));

  ViewerIce first;
  for (const auto& c : first.candidates()) {
    auto held = pc->add_remote_candidate(c);
    EXPECT_TRUE(held) << held.error().to_string();
  }
  auto applied = pc->set_remote_description({SdpType::Answer, first.answer(offer->sdp)});
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_TRUE(selects(*pc, first.port()));

  // An ICE restart: the new generation's candidates come ahead of its answer,
  // while the previous generation's are late.
  auto restart = pc->create_offer({.ice_restart = true});
  ASSERT_TRUE(pc->set_local_description(*restart));
  ViewerIce second;
  for (const auto& c : second.candidates()) {
    auto held = pc->add_remote_candidate(c);
    EXPECT_TRUE(held) << held.error().to_string();
  }
  auto late = pc->add_remote_candidate(first.candidates().front());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "candidate of an earlier ICE generation");
  applied = pc->set_remote_description({SdpType::Answer, second.answer(restart->sdp)});
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_TRUE(selects(*pc, second.port()));
  late = pc->add_remote_candidate(first.candidates().front());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "candidate of an earlier ICE generation");
}

// What a peer sends ahead of an answer is held only up to a bound.
TEST(PeerConnection, AtMost64CandidatesAreHeldAheadOfAnAnswer) {
  auto pc = make();
  ASSERT_TRUE(pc->create_data_channel("ctrl"));
  ASSERT_TRUE(pc->set_local_description(*pc->create_offer()));
  auto candidate = [](int i) {
    return IceCandidate{"candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 " + std::to_string(10000 + i) +
                            " typ host ufrag Ab1/",
                        "0", 0};
  };
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(pc->add_remote_candidate(candidate(i))) << i;
  auto refused = pc->add_remote_candidate(candidate(64));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "too many candidates ahead of the answer");
  EXPECT_FALSE(pc->add_remote_candidate({"candidate:1 1 udp 1 not-a-candidate", "0", 0}));  // still parsed first
}

}  // namespace
}  // namespace quillmere_webrtc
