/*
 * Unit tests of the media session's pieces that need no real peer. They cover choosing a route
 * from the candidate types of the selected pair, building the candidate for a router mapping,
 * holding candidates back until their offer is sent, link-loss timing and ICE restart pacing,
 * dropping stale pointer moves, de-duplicating cursor images, and judging a viewer's proof of its
 * session key. The last two tests are in host_video: starting a cloud session with no installed
 * engine fails, and `run_until_cancelled` waits for a stopped session to finish closing.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmere_network/media.hpp"
#include "quillmere_network/media_spawn.hpp"

namespace quillmere_network::media {
namespace {
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Going by the table, a relay on either side gives Relay, two host candidates give Lan, any other
// pair of known types gives Direct, and a missing type on either side gives Unknown.
TEST(Route, ClassifiesThePairByItsCandidateTypes) {
  using T = std::optional<std::string_view>;
  struct Case {
    T local, remote;
    MediaRoute route;
  };
  const Case cases[] = {
      {"host", "host", MediaRoute::Lan},       {"host", "prflx", MediaRoute::Direct},
      {"srflx", "host", MediaRoute::Direct},   {"relay", "host", MediaRoute::Relay},
      {"host", "relay", MediaRoute::Relay},    {std::nullopt, std::nullopt, MediaRoute::Unknown},
      {"host", std::nullopt, MediaRoute::Unknown},
  };
  // A missing type prints as "-", so a failing row can be told apart in the output.
  for (const auto& c : cases)
    EXPECT_EQ(classify_route(c.local, c.remote), c.route) << c.local.value_or("-") << "/" << c.remote.value_or("-");
  EXPECT_EQ(route_name(MediaRoute::Unknown), "route unknown");
  EXPECT_EQ(route_name(MediaRoute::Relay), "TURN relay");
}

TEST(MappedCandidate, CarriesTheExternalAddressAndTheIcePriority) {
  port_map::SocketAddressV4 local{boost::asio::ip::make_address_v4("192.168.1.20"), 54321};
  port_map::SocketAddressV4 external{boost::asio::ip::make_address_v4("203.0.113.7"), 40000};
  // The expected line puts the external port into the foundation after "qmmap". The external
  // address and port form the connection address, the type is srflx, and the local socket goes
  // into raddr/rport.
  const auto c1 = mapped_candidate(local, external, 1);
  EXPECT_EQ(c1.candidate,
            "candidate:qmmap40000 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 192.168.1.20 rport 54321");
  EXPECT_EQ(c1.sdp_mid, "");
  EXPECT_EQ(c1.sdp_mline_index, 0);
  // Component 2 gives a priority exactly one below component 1.
  EXPECT_NE(mapped_candidate(local, external, 2).candidate.find(" 1694498814 "), std::string::npos);
}

TEST(Trickle, HoldsCandidatesUntilTheirOfferHasGoneOut) {
  std::vector<SignalingMessage> sent;
  Trickle trickle([&](SignalingMessage m) { sent.push_back(std::move(m)); });
  auto candidate = [](const char* text) { return SignalingMessage{signaling::Candidate{text, "", 0}}; };
  // Nothing has been sent yet, so both candidates are buffered, and the end-of-gathering marker
  // (nullopt) adds nothing.
  trickle.candidate(candidate("candidate:a"));
  trickle.on_local_candidate(std::string("candidate:b 1 udp 1 127.0.0.1 5000 typ host"));
  trickle.on_local_candidate(std::nullopt);  // the end of gathering sends nothing
  EXPECT_TRUE(sent.empty());
  // Once offer-1 is sent, the buffered a and b follow it. c then goes straight out, while hold()
  // makes d wait until offer-2 is sent.
  trickle.send(signaling::Offer{"offer-1", std::nullopt});
  trickle.candidate(candidate("candidate:c"));
  trickle.hold();
  trickle.candidate(candidate("candidate:d"));
  trickle.send(signaling::Offer{"offer-2", std::nullopt});

  std::vector<std::string> order;
  for (const auto& m : sent) {
    if (auto* o = std::get_if<signaling::Offer>(&m)) order.push_back(o->sdp);
    // The first 11 characters are just "candidate:" plus the letter, so candidate b's full line
    // compares by its letter alone.
    if (auto* c = std::get_if<signaling::Candidate>(&m)) order.push_back(c->candidate.substr(0, 11));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"offer-1", "candidate:a", "candidate:b", "candidate:c", "offer-2",
                                             "candidate:d"}));
}

// The timeline runs as follows. The link goes down at 1 s and is Failed at 4.9 s, so down_for is
// 3.9 s and no restart is due yet. Once 4 s down has passed a restart is due, and after an attempt
// at 5 s the next one is due only at 11 s. Up at 12.5 s reports 11.5 s of down time, measured from
// 1 s.
TEST(LinkLoss, RestartsAtFourSecondsThenSixApartAndReportsTheDownTime) {
  LinkLoss link;
  IceRestarts restarts;
  const Instant t0{};
  EXPECT_EQ(link.check(IceState::Connected, t0).kind, LinkState::Kind::Up);
  // down_for stays empty while the link has never been down.
  EXPECT_FALSE(link.check(IceState::Connected, t0).down_for);
  auto down = link.check(IceState::Disconnected, t0 + 1s);
  EXPECT_EQ(down.kind, LinkState::Kind::Down);
  down = link.check(IceState::Failed, t0 + 1s + 3900ms);
  EXPECT_EQ(*down.down_for, 3900ms);
  EXPECT_FALSE(restarts.due(*down.down_for, t0 + 4900ms));  // 3.9 s is not yet due
  EXPECT_TRUE(restarts.due(4s, t0 + 5s));
  restarts.attempted(t0 + 5s);
  EXPECT_FALSE(restarts.due(9s, t0 + 10s + 999ms));
  EXPECT_TRUE(restarts.due(10s, t0 + 11s));
  const auto up = link.check(IceState::Connected, t0 + 12500ms);
  EXPECT_EQ(up.kind, LinkState::Kind::Up);
  EXPECT_EQ(*up.down_for, 11500ms);
  EXPECT_EQ(link.check(IceState::Closed, t0 + 13s).kind, LinkState::Kind::Closed);
}

TEST(PointerOrder, KeepsLateMovesFromUndoingNewerInput) {
  PointerOrder order;
  // A move is taken only if its stamp is newer than the newest one seen. Going by the 2 s
  // comments, the stamps are microseconds.
  EXPECT_TRUE(order.take_move(5'000'000));
  EXPECT_FALSE(order.take_move(5'000'000));              // same stamp
  EXPECT_FALSE(order.take_move(3'000'000));              // exactly 2 s older
  // Accepting this jump back also lowers the baseline, which is why 3'000'000 is taken on the next
  // line.
  EXPECT_TRUE(order.take_move(2'999'999));               // more than 2 s older: a restarted clock
  EXPECT_TRUE(order.take_move(3'000'000));
  // A mouse event raises the baseline, so moves stamped at or before 9'000'000 are dropped.
  order.note_mouse(9'000'000);                           // a click on "ctrl"
  EXPECT_FALSE(order.take_move(8'500'000));
  EXPECT_FALSE(order.take_move(9'000'000));
  EXPECT_TRUE(order.take_move(9'000'001));
}

// In one call the image is converted and clamped: 15.5 rounds to 16, 70000 clamps to 65535, -2
// clamps to 0 and 2.4 truncates to 2. A PNG of exactly the limit still goes out.
TEST(CursorShape, SendsEachPngOnceAndNeverAnOversizedOne) {
  std::vector<std::uint64_t> sent;
  quillmere_capture::cursor::CursorImage image;
  image.hash = 7;
  image.png = Bytes(kMaxCursorPngBytes, 1);
  image.width = 15.5;
  image.height = 70000;
  image.hot_x = -2;
  image.hot_y = 2.4;
  auto first = cursor_shape_event(image, sent);
  ASSERT_TRUE(first.png);
  EXPECT_EQ(first.width, 16);
  EXPECT_EQ(first.height, 65535);
  EXPECT_EQ(first.hot_x, 0);
  EXPECT_EQ(first.hot_y, 2);
  // The second call with the same hash finds 7 already in `sent` and leaves the PNG out.
  EXPECT_FALSE(cursor_shape_event(image, sent).png);  // the viewer has it

  image.hash = 8;
  image.png = Bytes(kMaxCursorPngBytes + 1, 1);
  // The oversized image keeps its hash but goes out without a PNG, and its hash is not added to
  // `sent`, so only 7 is recorded.
  auto big = cursor_shape_event(image, sent);
  EXPECT_FALSE(big.png);
  EXPECT_EQ(big.hash, 8u);
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{7}));
}

TEST(ViewerKey, AdmitsOnlyAProofOverTheNonce) {
  const auto key = lan_auth::SessionKey::generate();
  // A key must be authorized before a proof with it can pass.
  lan_auth::authorize_session_key(key, 60s);
  const std::string nonce(32, 'a');
  auto auth = [&](std::string id, std::string tag) { return std::optional<SignalingMessage>(signaling::Auth{id, tag}); };

  // A good proof is the key's Auth tag over the nonce with an empty third argument, and the
  // verdict returns both the key and the nonce.
  auto good = judge_viewer_auth(nonce, auth(key.id(), key.tag(lan_auth::MacPurpose::Auth, nonce, "")));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->key, key);
  EXPECT_EQ(good->nonce, nonce);

  struct Case {
    std::optional<SignalingMessage> reply;
    std::string reason;
  };
  const Case cases[] = {
      {std::nullopt, "viewer did not answer the challenge"},
      {SignalingMessage{signaling::Ready{}}, "viewer did not answer the challenge"},
      {auth("0123456789abcdef", "00"), "unknown session key 0123456789abcdef"},
      {auth("bad\nid", "00"), "unknown session key bad\\nid"},  // a peer's text is escaped
      {auth(key.id(), key.tag(lan_auth::MacPurpose::Auth, nonce, key.id())), "bad session key proof"},
  };
  for (const auto& c : cases) {
    auto verdict = judge_viewer_auth(nonce, c.reply);
    ASSERT_FALSE(verdict) << c.reason;
    EXPECT_EQ(verdict.error(), c.reason);
  }
  EXPECT_LT(judge_viewer_auth(nonce, auth(std::string(1000, 'x'), "00")).error().size(), 100u)
      << "a long id is bounded";
  // Revoking the keys keeps this key from carrying into later tests.
  lan_auth::revoke_session_keys();
}

TEST(MediaError, DisplaysTheSystemTexts) {
  EXPECT_EQ(MediaError::signaling("client disconnected").to_string(), "media signaling: client disconnected");
  EXPECT_EQ(MediaError::connect_timeout().to_string(), "media connection timed out");
  EXPECT_EQ(MediaError::nat_traversal().to_string(), "NAT traversal failed — check STUN/TURN config");
  EXPECT_EQ(MediaError::unauthorized("bad session key proof").to_string(),
            "signaling not authorized: bad session key proof");
}

}  // namespace
}  // namespace quillmere_network::media

namespace quillmere_network::host_video {
namespace {
using namespace std::chrono_literals;

TEST(SpawnCloudMedia, NeedsAnInstalledEngine) {
  // Uninstalling first keeps the result independent of whatever earlier tests installed.
  uninstall_engine();
  auto spawned = spawn_cloud_media_for_peer(cloud_signaling::CloudSignalingConfig{});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "host video engine not started");
}

// A stopped session still removes its router mappings, which may take the
// mapper's whole 2 s budget after the 150 ms close of "ctrl".
TEST(RunUntilCancelled, LetsAStoppedSessionFinishItsClose) {
  MediaRuntime runtime;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  // The session polls `stop` every 10 ms, then spends a further 2.15 s closing before it sets
  // `closed`.
  auto session = [](std::shared_ptr<std::atomic<bool>> stop,
                    std::shared_ptr<std::atomic<bool>> closed) -> boost::asio::awaitable<media::MediaResult> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!stop->load()) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    timer.expires_after(150ms + 2s);
    co_await timer.async_wait(boost::asio::use_awaitable);
    closed->store(true);
    co_return media::MediaSessionEnd::Stopped;
  };
  // `stop` is already set before the run, so the session goes straight to its close.
  stop->store(true);
  EXPECT_FALSE(run_until_cancelled(runtime, stop, session(stop, closed))) << "a stopped session counts as cancelled";
  // This holds only if run_until_cancelled waited for the whole close instead of returning as soon
  // as `stop` was seen.
  EXPECT_TRUE(closed->load());
}
}  // namespace
}  // namespace quillmere_network::host_video
