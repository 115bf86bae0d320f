#pragma once
// The ICE servers and transport policy of the next peer connection, merged from
// the process-wide overrides (TURN servers from the coordinator), environment
// variables read on every call (QUILLMERE_ICE_POLICY, TURN_URL/TURN_USER/TURN_PASS,
// STUN_URLS) and two built-in public STUN servers; and the relay bitrate cap.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere_network::rtc_config {

struct TurnServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const TurnServer&) const = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;    // empty for STUN
  std::string credential;  // empty for STUN
  bool operator==(const IceServer&) const = default;
};

enum class IceTransportPolicy { All, Relay };

struct RtcConfiguration {
  std::vector<IceServer> ice_servers;  // STUN first, then each TURN server
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
};

// The built-in STUN URLs used when STUN_URLS is unset.
const std::vector<std::string>& default_stun_urls();

RtcConfiguration rtc_configuration();
void set_turn_servers(std::vector<TurnServer> servers);
void set_relay_only(bool relay_only);
// Bits per second; none (or 0) means no cap.
void set_relay_bitrate_cap(std::optional<std::uint32_t> bits_per_second);
std::optional<std::uint32_t> relay_bitrate_cap();

}  // namespace quillmere_network::rtc_config
