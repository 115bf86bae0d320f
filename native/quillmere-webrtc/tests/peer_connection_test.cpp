// The peer connection without a remote peer: offers, refused answers and
// candidates, link-local addresses. ICE is pinned to loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "ice/candidate.hpp"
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
  EXPECT_FALSE(pc->add_remote_candidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0}));  // no answer yet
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

}  // namespace
}  // namespace quillmere_webrtc
