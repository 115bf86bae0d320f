/*
 * Turns a configuration's ICE server URLs into addresses. parse_server_url splits each URL into
 * kind, host and port. resolve_servers starts one detached lookup thread per distinct host name,
 * then waits on a shared Lookups record until all have answered or the limit passes. It then emits
 * servers in configured order with the addresses that arrived; IP literals skip the lookup, and a
 * URL that fails to parse or a name without an answer is logged and dropped.
 */
#include "ice/servers.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ice/candidate.hpp"
#include "quillmere_base/log.hpp"
#include "util/text.hpp"

namespace quillmere_webrtc::ice {
namespace {

const quillmere_base::log::Logger log{"quillmere_webrtc::ice"};

// Lookups still running when the caller stops waiting keep this alive; the
// caller reads only what arrived in time.
struct Lookups {
  std::mutex mutex;
  std::condition_variable changed;
  // Keyed by host name, so its size counts the distinct hosts that have answered; a nullopt value
  // means the name did not resolve.
  std::map<std::string, std::optional<std::string>> done;
};

}  // namespace

std::optional<ServerUrl> parse_server_url(std::string_view url) {
  ServerUrl out;
  bool tls = false;
  if (url.starts_with("stun:")) {
    url.remove_prefix(5);
  } else if (url.starts_with("turn:")) {
    out.kind = ServerKind::TurnUdp;
    url.remove_prefix(5);
  } else if (url.starts_with("turns:")) {
    out.kind = ServerKind::TurnTls;
    out.port = 5349;
    tls = true;
    url.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  // Only TURN URLs may carry a query, and it must be a transport parameter. tcp turns turn: into
  // TurnTcp and leaves turns: as TLS; udp is accepted for turn: only.
  if (auto q = url.find('?'); q != std::string_view::npos) {
    const std::string_view query = url.substr(q + 1);
    url = url.substr(0, q);
    if (out.kind == ServerKind::Stun || !query.starts_with("transport=")) return std::nullopt;
    const std::string_view transport = query.substr(10);
    if (text::equals_ignoring_case(transport, "tcp")) {
      if (!tls) out.kind = ServerKind::TurnTcp;
    } else if (!text::equals_ignoring_case(transport, "udp") || tls) {
      return std::nullopt;  // TLS runs over TCP only
    }
  }
  std::string_view host = url, port;
  // A bracketed IPv6 host may be followed only by ":port". Without brackets, the last colon splits
  // host from port.
  if (url.starts_with("[")) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = url.substr(1, close - 1);
    if (close + 1 < url.size()) {
      if (url[close + 1] != ':') return std::nullopt;
      port = url.substr(close + 2);
    }
  } else if (auto colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" /@") != std::string_view::npos) return std::nullopt;
  out.host = std::string(host);
  // A trailing colon with nothing after it still sends the empty port to parse_uint. Port 0 is
  // refused.
  if (!port.empty() || url.ends_with(":")) {
    auto p = text::parse_uint<std::uint16_t>(port);
    if (!p || *p == 0) return std::nullopt;
    out.port = *p;
  }
  return out;
}

std::optional<std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  // SOCK_DGRAM limits the answer to one entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<std::string> result;
  // Pass 0 looks only at IPv4 entries and pass 1 only at the rest, so an IPv4 address wins
  // whenever one converts to text.
  for (int pass = 0; pass < 2 && !result; ++pass) {
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      if ((pass == 0) != (ai->ai_family == AF_INET)) continue;
      char text[NI_MAXHOST];
      if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
        result = text;
        break;
      }
    }
  }
  freeaddrinfo(found);
  return result;
}

std::vector<ResolvedServer> resolve_servers(const std::vector<IceServer>& servers, std::chrono::milliseconds limit,
                                            const Lookup& lookup) {
  struct Entry {
    ServerUrl url;
    const IceServer* server;
  };
  std::vector<Entry> entries;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (auto parsed = parse_server_url(url)) {
        entries.push_back({std::move(*parsed), &server});
      } else {
        log.warn("ICE server URL not supported: {}", quillmere_base::log::peer_text(url));
      }
    }
  }

  auto lookups = std::make_shared<Lookups>();
  std::size_t wanted = 0;
  {
    std::map<std::string, bool> started;
    for (const auto& e : entries) {
      // `started` turns each distinct name into one lookup, so `wanted` equals the number of keys
      // `done` will hold once every lookup has answered.
      if (is_ip_literal(e.url.host) || started[e.url.host]) continue;
      started[e.url.host] = true;
      ++wanted;
      // Detached: a lookup that hangs must not hold the caller past the limit.
      std::thread([lookups, lookup, host = e.url.host] {
        auto address = lookup(host);
        std::lock_guard lock(lookups->mutex);
        lookups->done.emplace(host, std::move(address));
        lookups->changed.notify_all();
      }).detach();
    }
  }
  std::map<std::string, std::optional<std::string>> addresses;
  {
    std::unique_lock lock(lookups->mutex);
    // Returns when every lookup has answered or `limit` has passed; with nothing to look up, the
    // predicate holds at once. Later code reads only the copy taken under the lock.
    lookups->changed.wait_for(lock, limit, [&] { return lookups->done.size() == wanted; });
    addresses = lookups->done;
  }

  std::vector<ResolvedServer> out;
  for (const auto& e : entries) {
    std::string ip = e.url.host;
    if (!is_ip_literal(ip)) {
      auto it = addresses.find(ip);
      // A missing key means the lookup was still running at the limit; a nullopt value means it
      // finished without an address.
      if (it == addresses.end()) {
        log.warn("ICE server {} did not resolve within {} ms; skipped", quillmere_base::log::peer_text(e.url.host),
                 limit.count());
        continue;
      }
      if (!it->second) {
        log.warn("ICE server {} does not resolve; skipped", quillmere_base::log::peer_text(e.url.host));
        continue;
      }
      ip = *it->second;
    }
    // host keeps the configured name and ip carries the address. The username and credential come
    // from the IceServer that listed this URL.
    out.push_back({e.url.kind, e.url.host, std::move(ip), e.url.port, e.server->username, e.server->credential});
  }
  return out;
}

}  // namespace quillmere_webrtc::ice
