/*
 * Checks how a ViewerHub reports viewer connections to the streams added to it. Each new stream
 * gets the hub's current state at once, then one event per state change. A pending peer name
 * labels only the next connect, and a blank name or a disconnect clears it. The fixture installs
 * PortRecorder before any port opens, adds a ViewerSink per port, and decodes what each port
 * recorded.
 */
#include <gtest/gtest.h>

#include "bridge_recorder.hpp"
#include "quillmere_bridge/codec.hpp"
#include "quillmere_host_core/api/viewer_events.hpp"

namespace qb = quillmere_bridge;
using quillmere_host_core::api::host::ViewerHub;
using quillmere_host_core::api::host::ViewerSink;
using quillmere_host_core::testing::PortRecorder;

namespace {

class ViewerEvents : public ::testing::Test {
 protected:
  // Runs before each test, so the ports that open_stream opens are recorded from the start.
  void SetUp() override { PortRecorder::instance().install(); }

  std::int64_t open_stream() {
    const auto port = PortRecorder::instance().open_port();
    hub.add_stream(ViewerSink(port));
    return port;
  }

  // The events a port received, decoded.
  static std::vector<qb::ViewerConnectionEventDto> events(std::int64_t port) {
    std::vector<qb::ViewerConnectionEventDto> out;
    for (const auto& message : PortRecorder::instance().messages(port)) {
      // Only messages whose leading byte is 0 count as events; they are decoded from the byte
      // after it.
      if (message.at(0) != 0) continue;
      qb::Reader in{std::span<const std::uint8_t>(message).subspan(1)};
      qb::ViewerConnectionEventDto event;
      EXPECT_TRUE(qb::decode(in, event));
      out.push_back(event);
    }
    return out;
  }

  ViewerHub hub;
};

using Events = std::vector<qb::ViewerConnectionEventDto>;

TEST_F(ViewerEvents, AStreamStartsWithTheCurrentState) {
  const auto idle = open_stream();
  // The first event mirrors the hub as it stands: an idle hub gives {false, none}, and after a
  // named connect a late stream gets {true, "Mini"}.
  EXPECT_EQ(events(idle), (Events{{false, std::nullopt}}));

  hub.set_pending_peer_name("Mini");
  hub.on_viewer_state_changed(true);
  const auto late = open_stream();
  EXPECT_EQ(events(late), (Events{{true, "Mini"}}));
}

TEST_F(ViewerEvents, TheApprovedNameFollowsTheNextConnectOnly) {
  const auto port = open_stream();
  hub.set_pending_peer_name("First");
  hub.set_pending_peer_name("Mini");  // the later approval wins
  hub.on_viewer_state_changed(true);
  hub.on_viewer_state_changed(false);
  hub.on_viewer_state_changed(true);  // no new approval: no name
  hub.set_pending_peer_name("   ");   // blank clears
  // A repeated connect still sends an event, so this port records five in all.
  hub.on_viewer_state_changed(true);  // keeps the current (absent) name
  EXPECT_EQ(events(port), (Events{{false, std::nullopt},
                                  {true, "Mini"},
                                  {false, std::nullopt},
                                  {true, std::nullopt},
                                  {true, std::nullopt}}));
  EXPECT_TRUE(hub.is_viewer_connected());
}

TEST_F(ViewerEvents, ANameOfUnicodeBlanksOnlyCountsAsNoName) {
  const auto port = open_stream();
  hub.set_pending_peer_name("Mini");
  hub.set_pending_peer_name("\u3000\u00A0\u2028");  // blank: clears the earlier approval's name
  hub.on_viewer_state_changed(true);
  hub.on_viewer_state_changed(false);
  // A name with any non-blank character is passed on untrimmed, edge spaces included.
  hub.set_pending_peer_name("\u00A0Mina\u3000");  // kept as it came
  hub.on_viewer_state_changed(true);
  EXPECT_EQ(events(port),
            (Events{{false, std::nullopt}, {true, std::nullopt}, {false, std::nullopt}, {true, "\u00A0Mina\u3000"}}));
}

TEST_F(ViewerEvents, ADisconnectForgetsAPendingNameSoItCannotLabelAnotherViewer) {
  const auto port = open_stream();
  hub.set_pending_peer_name("Tab");
  hub.on_viewer_state_changed(false);
  hub.on_viewer_state_changed(true);
  EXPECT_EQ(events(port).back(), (qb::ViewerConnectionEventDto{true, std::nullopt}));
}

TEST_F(ViewerEvents, AStreamWhosePortIsGoneIsDroppedAndTheOthersStillHear) {
  auto& ports = PortRecorder::instance();
  const auto first = open_stream();
  const auto second = open_stream();
  ports.close_port(first);
  hub.on_viewer_state_changed(true);
  hub.on_viewer_state_changed(false);
  // The second port gets its opening event plus both changes, so 3. The first got only its opening
  // event before it closed, and its closing does not stop delivery to the other.
  EXPECT_EQ(events(second).size(), 3u);
  EXPECT_EQ(events(first).size(), 1u);
}

}  // namespace
