// How the reported ICE state follows libnice and receive inactivity.
#include <gtest/gtest.h>

#include "ice/link_state.hpp"

namespace quillmere_webrtc::ice {
namespace {

using namespace std::chrono_literals;

// Each case stands alone: it gives the agent's state and how long nothing has been received, and
// derive_link_state alone decides the result.
TEST(LinkState, SilenceMakesAConnectedLinkDisconnectedThenFailed) {
  // The link counts as disconnected after 3 s of receive silence and failed after 30 s. The cases
  // sit on both sides of each edge, so reaching a window exactly counts as crossing it.
  const LinkWindows windows{3s, 30s};
  const quillmere_base::Clock::TimePoint t0{};
  struct Case {
    std::optional<ComponentState> agent;
    std::optional<std::chrono::milliseconds> silent;
    IceConnectionState expected;
  };
  // Silence only matters for a connected agent: 60 s of it leaves Checking as it is, and an agent
  // that reports Failed gives Failed even with no silence.
  const Case cases[] = {
      {std::nullopt, std::nullopt, IceConnectionState::New},
      {ComponentState::Gathering, std::nullopt, IceConnectionState::New},
      {ComponentState::Checking, 60s, IceConnectionState::Checking},
      {ComponentState::Connected, std::nullopt, IceConnectionState::Connected},
      {ComponentState::Connected, 2999ms, IceConnectionState::Connected},
      {ComponentState::Connected, 3s, IceConnectionState::Disconnected},
      {ComponentState::Connected, 29999ms, IceConnectionState::Disconnected},
      {ComponentState::Connected, 30s, IceConnectionState::Failed},
      {ComponentState::Failed, 0ms, IceConnectionState::Failed},
  };
  for (const auto& c : cases) {
    std::optional<quillmere_base::Clock::TimePoint> last;
    // Now sits 100 s past the zero point, so subtracting up to 60 s of silence stays valid.
    // Without a silence value, last stays empty.
    auto now = t0 + 100s;
    if (c.silent) last = now - *c.silent;
    EXPECT_EQ(derive_link_state(c.agent, last, now, windows), c.expected)
        << (c.silent ? c.silent->count() : -1) << " ms";
  }
}

}  // namespace
}  // namespace quillmere_webrtc::ice
