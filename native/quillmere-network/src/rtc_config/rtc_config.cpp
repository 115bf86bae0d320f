/*
 * Builds the ICE configuration for new peer connections from process-wide overrides and
 * environment variables. Overrides sit behind a shared mutex and the relay bitrate cap in a lone
 * atomic, so setters from any thread affect only configurations built afterwards.
 */
#include "quillmere_network/rtc_config.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "quillmere_base/ascii.hpp"
#include "quillmere_base/env.hpp"

namespace quillmere_network::rtc_config {

namespace {

// Values set at runtime through the setters, which rtc_configuration combines with environment
// settings.
struct IceOverrides {
  bool relay_only = false;
  std::vector<TurnServer> turn_servers;
};

std::shared_mutex overrides_mutex;
IceOverrides OVERRIDES;
// Zero stands for "no cap", so a cap of 0 bit/s cannot be stored.
std::atomic<std::uint32_t> RELAY_BITRATE_CAP{0};

using quillmere_base::ascii::equals_ignoring_case;
using quillmere_base::ascii::trim;

}  // namespace

const std::vector<std::string>& default_stun_urls() {
  static const std::vector<std::string> urls{"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
  return urls;
}

RtcConfiguration rtc_configuration() {
  IceOverrides overrides;
  {
    // The overrides are copied under a shared lock so the environment reads and list building
    // below run without holding it.
    std::shared_lock lock(overrides_mutex);
    overrides = OVERRIDES;
  }
  namespace env = quillmere_base::env;
  bool relay_only = overrides.relay_only;
  // The environment can only turn relay-only on, never off.
  if (!relay_only) {
    auto policy = env::var("QUILLMERE_ICE_POLICY");
    relay_only = policy && equals_ignoring_case(*policy, "relay");
  }

  // Override servers come first; a TURN server from the environment is appended only when URL,
  // user and password are all set and the URL is not blank.
  std::vector<TurnServer> turn = std::move(overrides.turn_servers);
  auto turn_url = env::var("TURN_URL");
  auto turn_user = env::var("TURN_USER");
  auto turn_pass = env::var("TURN_PASS");
  if (turn_url && turn_user && turn_pass && !trim(*turn_url).empty()) {
    turn.push_back(TurnServer{{*turn_url}, *turn_user, *turn_pass});
  }

  RtcConfiguration config;
  // In relay mode no STUN entry is added at all.
  if (!relay_only) {
    std::vector<std::string> stun;
    // Splits on commas and drops blank pieces, e.g. " a, ,b" gives "a" and "b". A variable that is
    // set but holds only blanks leaves the list empty, so no STUN entry is added and the defaults
    // are not used.
    if (auto list = env::var("STUN_URLS")) {
      std::string_view rest = *list;
      for (;;) {
        auto comma = rest.find(',');
        auto piece = trim(rest.substr(0, comma));
        if (!piece.empty()) stun.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else {
      stun = default_stun_urls();
    }
    if (!stun.empty()) config.ice_servers.push_back(IceServer{std::move(stun), {}, {}});
  }
  for (auto& server : turn) {
    config.ice_servers.push_back(IceServer{std::move(server.urls), std::move(server.username), std::move(server.credential)});
  }
  config.ice_transport_policy = relay_only ? IceTransportPolicy::Relay : IceTransportPolicy::All;
  return config;
}

void set_turn_servers(std::vector<TurnServer> servers) {
  std::unique_lock lock(overrides_mutex);
  OVERRIDES.turn_servers = std::move(servers);
}

void set_relay_only(bool relay_only) {
  std::unique_lock lock(overrides_mutex);
  OVERRIDES.relay_only = relay_only;
}

void set_relay_bitrate_cap(std::optional<std::uint32_t> bits_per_second) {
  // Passing nullopt and passing 0 both clear the cap.
  RELAY_BITRATE_CAP.store(bits_per_second.value_or(0), std::memory_order_relaxed);
}

std::optional<std::uint32_t> relay_bitrate_cap() {
  std::uint32_t cap = RELAY_BITRATE_CAP.load(std::memory_order_relaxed);
  if (cap == 0) return std::nullopt;
  return cap;
}

}  // namespace quillmere_network::rtc_config
