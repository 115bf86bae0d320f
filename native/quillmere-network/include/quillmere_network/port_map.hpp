#pragma once
// Router port mapping for the media socket: NAT-PMP when the gateway answers it,
// otherwise UPnP IGD. A granted mapping's external address becomes an extra
// server-reflexive candidate; leases are renewed at half their lifetime and every
// mapping is deleted when the session closes. IPv4 only.
//
// All log lines use the target "quillmere_network::port_map".
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "quillmere_network/port_map_route.hpp"

namespace quillmere_network::port_map {

using Ipv4 = boost::asio::ip::address_v4;

struct SocketAddressV4 {
  Ipv4 address;
  std::uint16_t port = 0;
  std::string to_string() const;  // "192.168.1.2:5000"
  bool operator==(const SocketAddressV4&) const = default;
};

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  SocketAddress() = default;
  SocketAddress(boost::asio::ip::address a, std::uint16_t p) : address(a), port(p) {}
  SocketAddress(SocketAddressV4 v4) : address(v4.address), port(v4.port) {}  // NOLINT: widening
  std::string to_string() const;  // "1.2.3.4:1900", "[::1]:1900"
  bool operator==(const SocketAddress&) const = default;
};

// An I/O failure: a fixed text of ours, a time limit, or an error of the platform.
struct IoError {
  enum class Kind : std::uint8_t { TimedOut, WriteZero, Other, System };
  Kind kind = Kind::Other;
  std::string message;  // the fixed text for Other
  std::error_code code;  // for System

  static IoError timed_out() { return {Kind::TimedOut, {}, {}}; }
  static IoError write_zero() { return {Kind::WriteZero, {}, {}}; }
  static IoError other(std::string text) { return {Kind::Other, std::move(text), {}}; }
  static IoError system(std::error_code ec) { return {Kind::System, {}, ec}; }

  // "timed out", "write zero", the fixed text, or the platform's text.
  std::string to_string() const;
  bool operator==(const IoError&) const = default;
};

// Every wait of the mapper. The defaults are the production values; tests scale them.
struct PortMapTiming {
  // NAT-PMP attempt deadlines, each measured from its send.
  std::array<std::chrono::milliseconds, 3> nat_pmp_attempts{std::chrono::milliseconds(250),
                                                            std::chrono::milliseconds(500),
                                                            std::chrono::milliseconds(1000)};
  std::chrono::milliseconds search_wait{2000};      // SSDP responses, after both searches are sent
  std::chrono::milliseconds http_limit{3000};       // one HTTP exchange: connect, send, read
  std::chrono::milliseconds close_bound{2000};      // all removals at close together
  std::chrono::milliseconds cache_lifetime{600'000};  // discovery outcome, success or failure
  // Renewal runs every (granted lease × lease_scale) / 2.
  double lease_scale = 1.0;

  // Every value above multiplied by `factor`.
  static PortMapTiming scaled(double factor);
};

struct PortMapperConfig {
  // Where the UPnP search is sent.
  SocketAddress ssdp_target{boost::asio::ip::make_address_v4("239.255.255.250"), 1900};
  // NAT-PMP server; absent means the default route's gateway at UDP port 5351.
  std::optional<SocketAddress> gateway;
  // Address whose ports are mapped; absent means the default route's interface address.
  std::optional<Ipv4> interface_ip;
  // Drop a mapping whose external address is not public (another NAT in front).
  bool require_public = true;
  PortMapTiming timing;
  // The default route; absent means the system's (Linux: /proc/net/route, getifaddrs).
  std::shared_ptr<RouteSource> routes;

  // What the host engine passes for cloud media sessions.
  static PortMapperConfig engine_default() { return {}; }
};

// Maps the host's UDP ports on the router for one media session. Shared between
// the session set-up, which closes it, and the candidate logic, which maps through
// it. Every coroutine runs on the caller's executor.
class PortMapper {
 public:
  [[nodiscard]] static std::shared_ptr<PortMapper> create(PortMapperConfig config);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // The external address of a new mapping of `local`'s UDP port, or none. Every
  // failure is logged and yields none. Calls for different addresses may overlap.
  boost::asio::awaitable<std::optional<SocketAddressV4>> map(SocketAddressV4 local);

  // Marks the mapper closed and deletes every mapping it holds, waiting at most
  // the close bound (2 s). Mappings left at the bound stay until their lease ends.
  boost::asio::awaitable<void> close();

  bool closed() const;

  struct State;

 private:
  explicit PortMapper(PortMapperConfig config);
  std::shared_ptr<State> state_;
};

// False for addresses that cannot be reached from the internet: private, shared
// (100.64/10), loopback, link-local, documentation, multicast and reserved ranges.
bool is_public(Ipv4 address);

}  // namespace quillmere_network::port_map
