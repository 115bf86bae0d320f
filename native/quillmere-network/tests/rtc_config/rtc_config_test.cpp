// rtc_configuration over a table of environments. Nothing here contacts a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "quillmere_network/rtc_config.hpp"

using namespace quillmere_network::rtc_config;

namespace {

// These are all the variables rtc_configuration is tested against. set_env clears every one, so a
// case's settings never leak into the next case or come from the outer environment.
const char* const kVars[] = {"QUILLMERE_ICE_POLICY", "TURN_URL", "TURN_USER", "TURN_PASS", "STUN_URLS"};

void set_env(const std::map<std::string, std::string>& vars) {
  for (const char* name : kVars) unsetenv(name);
  for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
}

// A STUN entry has no username or credential, so both stay empty.
IceServer stun(std::vector<std::string> urls) { return IceServer{std::move(urls), "", ""}; }

}  // namespace

TEST(RtcConfiguration, EnvironmentTable) {
  // Clears any TURN override list left by another test, so only the environment decides here.
  set_turn_servers({});
  const IceServer builtin = stun(default_stun_urls());
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<IceServer> servers;
    IceTransportPolicy policy;
  } cases[] = {
      {{}, {builtin}, IceTransportPolicy::All},
      {{{"QUILLMERE_ICE_POLICY", "RELAY"}}, {}, IceTransportPolicy::Relay},
      {{{"QUILLMERE_ICE_POLICY", "ReLaY"}}, {}, IceTransportPolicy::Relay},
      {{{"QUILLMERE_ICE_POLICY", " relay"}}, {builtin}, IceTransportPolicy::All},
      {{{"QUILLMERE_ICE_POLICY", "relayed"}}, {builtin}, IceTransportPolicy::All},
      {{{"STUN_URLS", " stun:127.0.0.1:3478 ,, stun:[::1]:3478 ,"}}, {stun({"stun:127.0.0.1:3478", "stun:[::1]:3478"})}, IceTransportPolicy::All},
      {{{"STUN_URLS", ""}}, {}, IceTransportPolicy::All},
      {{{"STUN_URLS", ","}}, {}, IceTransportPolicy::All},
      {{{"STUN_URLS", ""}, {"TURN_URL", "turn:127.0.0.1:3478"}, {"TURN_USER", "u"}}, {}, IceTransportPolicy::All},
      {{{"STUN_URLS", ""}, {"TURN_URL", "turn:127.0.0.1:3478"}, {"TURN_USER", ""}, {"TURN_PASS", ""}},
       {IceServer{{"turn:127.0.0.1:3478"}, "", ""}}, IceTransportPolicy::All},
      {{{"STUN_URLS", ""}, {"TURN_URL", "  "}, {"TURN_USER", "u"}, {"TURN_PASS", "p"}}, {}, IceTransportPolicy::All},
      {{{"QUILLMERE_ICE_POLICY", "relay"}, {"TURN_URL", " turn:h "}, {"TURN_USER", "u"}, {"TURN_PASS", "p"}},
       {IceServer{{" turn:h "}, "u", "p"}}, IceTransportPolicy::Relay},
  };
  // The table shows that the policy match ignores case but not spaces. An empty or comma-only
  // STUN_URLS gives no STUN server rather than the built-in one. TURN needs all three variables,
  // which may be empty, and a URL that is not only spaces. A kept TURN URL is not trimmed. Relay
  // drops the built-in STUN server.
  for (const auto& c : cases) {
    set_env(c.env);
    auto config = rtc_configuration();
    EXPECT_EQ(config.ice_servers, c.servers) << testing::PrintToString(c.env);
    EXPECT_EQ(config.ice_transport_policy, c.policy) << testing::PrintToString(c.env);
  }
  // Leaves the process environment without these variables for later tests.
  set_env({});
}

TEST(RtcConfiguration, OverridesComeBeforeTheEnvironmentServer) {
  set_env({{"STUN_URLS", "stun:127.0.0.1:1"}, {"TURN_URL", "turn:env"}, {"TURN_USER", "eu"}, {"TURN_PASS", "ep"}});
  // The expected order is the environment's STUN entry, then the override servers, then the
  // environment's TURN server.
  set_turn_servers({TurnServer{{"turn:coordinator?transport=udp", "turns:coordinator"}, "cu", "cp"}});
  auto config = rtc_configuration();
  ASSERT_EQ(config.ice_servers.size(), 3u);
  EXPECT_EQ(config.ice_servers[0], stun({"stun:127.0.0.1:1"}));
  EXPECT_EQ(config.ice_servers[1], (IceServer{{"turn:coordinator?transport=udp", "turns:coordinator"}, "cu", "cp"}));
  EXPECT_EQ(config.ice_servers[2], (IceServer{{"turn:env"}, "eu", "ep"}));

  set_relay_only(true);
  set_env({});
  EXPECT_EQ(rtc_configuration().ice_transport_policy, IceTransportPolicy::Relay);
  // With relay only and nothing in the environment, just one server remains, as relay cases in the
  // table also drop the built-in STUN server.
  EXPECT_EQ(rtc_configuration().ice_servers.size(), 1u);
  // set_relay_only and set_turn_servers hold process-wide state, so both are reset for other
  // tests.
  set_relay_only(false);
  set_turn_servers({});
}

TEST(RtcConfiguration, RelayBitrateCap) {
  set_relay_bitrate_cap(2'500'000);
  EXPECT_EQ(relay_bitrate_cap(), 2'500'000u);
  // A cap of zero reads back as no cap, the same as nullopt.
  set_relay_bitrate_cap(0);
  EXPECT_EQ(relay_bitrate_cap(), std::nullopt);
  set_relay_bitrate_cap(std::nullopt);
  EXPECT_EQ(relay_bitrate_cap(), std::nullopt);
}
