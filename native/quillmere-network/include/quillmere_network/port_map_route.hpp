#pragma once
// The default route: which gateway the router is, and which local address faces it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quillmere_network::port_map {

struct InterfaceAddress {
  std::string name;  // "eth0"
  boost::asio::ip::address address;
};

// What the mapper reads of the system's routing. Linux: /proc/net/route and getifaddrs.
class RouteSource {
 public:
  virtual ~RouteSource() = default;
  // The routing table text (/proc/net/route format), or none when unreadable.
  virtual std::optional<std::string> route_table() = 0;
  virtual std::vector<InterfaceAddress> interface_addresses() = 0;

  static std::shared_ptr<RouteSource> system();
};

// A routing table and address list given up front, for tests.
class FixedRouteSource final : public RouteSource {
 public:
  FixedRouteSource(std::optional<std::string> table, std::vector<InterfaceAddress> addresses)
      : table_(std::move(table)), addresses_(std::move(addresses)) {}
  std::optional<std::string> route_table() override { return table_; }
  std::vector<InterfaceAddress> interface_addresses() override { return addresses_; }

 private:
  std::optional<std::string> table_;
  std::vector<InterfaceAddress> addresses_;
};

struct RouteEntry {
  boost::asio::ip::address_v4 gateway;
  std::string interface;
};

struct DefaultRoute {
  boost::asio::ip::address_v4 gateway;
  boost::asio::ip::address_v4 interface_address;
};

// The default route of a /proc/net/route table: destination 0.0.0.0/0, up, with the
// gateway flag; the lowest metric wins.
std::optional<RouteEntry> parse_proc_net_route(std::string_view table);

// The default route of key/value route output ("gateway: 192.168.1.1",
// "interface: en0"), the form BSD-style `route -n get default` prints.
std::optional<RouteEntry> parse_route_get(std::string_view output);

// The gateway and the first IPv4 address of the default route's interface.
std::optional<DefaultRoute> default_route(RouteSource& source);

}  // namespace quillmere_network::port_map
