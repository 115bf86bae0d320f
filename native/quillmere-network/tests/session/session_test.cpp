// The viewer side's pointer path, cursor cache and control addresses.
#include <gtest/gtest.h>

#include "quillmere_network/client.hpp"
#include "quillmere_network/session.hpp"

namespace quillmere_network::session {
namespace {

using namespace std::chrono_literals;
using quillmere_protocol::CursorShape;
using quillmere_protocol::input::MouseEvent;
using quillmere_protocol::input::MouseKind;

// Builds a MouseEvent with only the kind and x coordinate set; every other field keeps its default
// value, which is all these tests need.
MouseEvent mouse(MouseKind kind, std::uint16_t x = 0) { return {.kind = kind, .x = x}; }

TEST(ControlClient, AddsWsOnlyToABareAddress) {
  auto base = client::ControlClient::loopback_default();
  EXPECT_EQ(base.url, "ws://127.0.0.1:9847");
  EXPECT_EQ(base.timeout, 5s);
  struct Case {
    const char* addr;
    const char* url;
  } cases[] = {{"10.0.0.2:9847", "ws://10.0.0.2:9847"}, {"ws://h:1", "ws://h:1"}, {"wss://h:1/x", "wss://h:1/x"},
               {"ws:/", "ws://ws:/"}, {"", "ws://"}};
  for (const auto& c : cases) {
    auto client = base.with_addr(c.addr);
    EXPECT_EQ(client.url, c.url) << c.addr;
    EXPECT_EQ(client.timeout, 5s);
  }
}

TEST(ControlClient, PlainWebSocketsOnlyToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {{"ws://127.0.0.1:9847", true}, {"ws://127.3.4.5:1", true}, {"ws://[::1]:9847", true},
               {"ws://localhost:9847", true}, {"ws://192.168.1.20:9847", false}, {"ws://example.com:9847", false},
               {"wss://127.0.0.1:9847", false}, {"not a url", false}};
  for (const auto& c : cases) EXPECT_EQ(client::plain_url_allowed(c.url), c.allowed) << c.url;
}

// A minimal ControlChannel whose only state is the open flag: send succeeds and discards the
// bytes, nothing is ever buffered, and callbacks are ignored. close clears the flag, so tests can
// watch open_channel react.
struct OpenChannel final : ControlChannel {
  bool open = true;
  bool is_open() const override { return open; }
  std::expected<void, std::string> send(quillmere_protocol::ByteView) override { return {}; }
  std::size_t buffered_amount() const override { return 0; }
  void close() override { open = false; }
  void on_message(std::function<void(quillmere_protocol::ByteView)>) override {}
  void on_close(std::function<void()>) override {}
};

// Traced: a Move with no button held gives true. Down gives false and holds one button. A Move
// during the drag gives false, then Up returns to zero held. A second Up leaves the count at 0
// instead of going below it, and a non-mouse event is never sent on the pointer channel.
TEST(PointerPath, MovesGoOnThePointerChannelOnlyWithNoButtonHeld) {
  PointerPath path;
  EXPECT_TRUE(path.note(mouse(MouseKind::Move)));
  EXPECT_FALSE(path.note(mouse(MouseKind::Down)));
  EXPECT_FALSE(path.note(mouse(MouseKind::Move))) << "a drag stays on ctrl";
  EXPECT_FALSE(path.note(mouse(MouseKind::Up)));
  EXPECT_TRUE(path.note(mouse(MouseKind::Move)));
  EXPECT_FALSE(path.note(mouse(MouseKind::Up)));
  EXPECT_EQ(path.buttons_held(), 0) << "an up without a down";
  EXPECT_FALSE(path.note(quillmere_protocol::input_event::SessionEnd{}));

  // open_channel hands back the stored channel only while its is_open reports true: null before
  // set_channel and null again once the flag is cleared.
  EXPECT_EQ(path.open_channel(), nullptr);
  auto channel = std::make_shared<OpenChannel>();
  path.set_channel(channel);
  EXPECT_EQ(path.open_channel(), channel);
  channel->open = false;
  EXPECT_EQ(path.open_channel(), nullptr);
}

// The pending move settles at exactly 80ms: at 79ms there is nothing, and at 80ms it is returned
// once and then cleared.
TEST(PointerPath, AMoveSettlesAt80MsNotAt79) {
  auto clock = std::make_shared<quillmere_base::ManualClock>();
  PointerPath path(clock);
  path.set_unsettled(mouse(MouseKind::Move, 7));
  clock->advance(79ms);
  EXPECT_EQ(path.take_settled(), std::nullopt);
  clock->advance(1ms);
  EXPECT_EQ(path.take_settled(), InputEvent(mouse(MouseKind::Move, 7)));
  EXPECT_EQ(path.take_settled(), std::nullopt);

  // A scroll noted after a pending move discards the move, so even a full second later nothing
  // settles.
  path.set_unsettled(mouse(MouseKind::Move, 8));
  path.note(mouse(MouseKind::Scroll));
  clock->advance(1s);
  EXPECT_EQ(path.take_settled(), std::nullopt) << "a scroll drops the pending move";
}

// With capacity 2, a shape carrying a png is stored by hash, and a shape without one is completed
// from the cache. Looking up 1 makes it the most recent, so storing 3 evicts 2, the size stays 2,
// and 1 remains.
TEST(CursorImages, CompletesShapesFromABoundedCache) {
  CursorImages images(2);
  EXPECT_EQ(images.fill(CursorShape{.hash = 1}).png, std::nullopt) << "never seen";
  images.fill(CursorShape{.hash = 1, .png = quillmere_protocol::Bytes{1}});
  images.fill(CursorShape{.hash = 2, .png = quillmere_protocol::Bytes{2}});
  EXPECT_EQ(images.fill(CursorShape{.hash = 1}).png, quillmere_protocol::Bytes{1});
  images.fill(CursorShape{.hash = 3, .png = quillmere_protocol::Bytes{3}});
  EXPECT_EQ(images.size(), 2u);
  EXPECT_EQ(images.fill(CursorShape{.hash = 2}).png, std::nullopt) << "the least recently used went";
  EXPECT_EQ(images.fill(CursorShape{.hash = 1}).png, quillmere_protocol::Bytes{1});
}

}  // namespace
}  // namespace quillmere_network::session
