#pragma once
// The ICE connection state as the host reports it. libnice knows checking,
// connected and failed; "disconnected" comes from receive inactivity, and a
// link silent for the consent window counts as failed (RFC 7675).
#include <chrono>
#include <optional>

#include "ice/ice_agent.hpp"
#include "quillmere_base/clock.hpp"
#include "quillmere_webrtc/types.hpp"

namespace quillmere_webrtc::ice {

struct LinkWindows {
  std::chrono::milliseconds disconnected_after;
  std::chrono::milliseconds failed_after;
};

// `agent`: libnice's last component state (none before checks begin);
// `last_received`: the last datagram from the peer since the link first connected.
inline IceConnectionState derive_link_state(std::optional<ComponentState> agent,
                                            std::optional<quillmere_base::Clock::TimePoint> last_received,
                                            quillmere_base::Clock::TimePoint now, const LinkWindows& windows) {
  if (!agent) return IceConnectionState::New;
  switch (*agent) {
    case ComponentState::Gathering:
      return IceConnectionState::New;
    case ComponentState::Checking:
      return IceConnectionState::Checking;
    case ComponentState::Failed:
      return IceConnectionState::Failed;
    case ComponentState::Connected:
      break;
  }
  if (!last_received) return IceConnectionState::Connected;
  const auto silent = now - *last_received;
  if (silent >= windows.failed_after) return IceConnectionState::Failed;
  if (silent >= windows.disconnected_after) return IceConnectionState::Disconnected;
  return IceConnectionState::Connected;
}

}  // namespace quillmere_webrtc::ice
