#pragma once
// The STUN and TURN servers of a configuration, parsed and resolved to
// addresses before the ICE agent is built. Host names are looked up side by
// side on threads of their own, so a slow or dead resolver costs at most the
// time limit and never blocks the network thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_webrtc/types.hpp"

namespace quillmere_webrtc::ice {

enum class ServerKind { Stun, TurnUdp, TurnTcp, TurnTls };

struct ServerUrl {
  ServerKind kind = ServerKind::Stun;
  std::string host;  // a name or an IP literal, without brackets
  std::uint16_t port = 3478;
  bool operator==(const ServerUrl&) const = default;
};

// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]" and
// "turns:host[:port][?transport=tcp]" (TLS, port 5349 by default); anything
// else gives nothing.
std::optional<ServerUrl> parse_server_url(std::string_view url);

struct ResolvedServer {
  ServerKind kind = ServerKind::Stun;
  std::string host;  // as configured: the name a TLS relay's certificate must carry
  std::string ip;
  std::uint16_t port = 0;
  std::string username, credential;
};

// The address of a host name as text (IPv4 preferred); nothing when the name
// does not resolve. May block: resolve_servers runs it on a thread of its own.
using Lookup = std::function<std::optional<std::string>(const std::string& host)>;
std::optional<std::string> system_lookup(const std::string& host);

// Every usable server URL of `servers` in the configured order. IP literals
// are used as they are; names are looked up at once, side by side, and a name
// that has not resolved within `limit`, or does not resolve, is skipped with
// a warning, as is a URL this stack cannot use.
std::vector<ResolvedServer> resolve_servers(const std::vector<IceServer>& servers, std::chrono::milliseconds limit,
                                            const Lookup& lookup = system_lookup);

}  // namespace quillmere_webrtc::ice
