// The system's routing on Linux: the kernel's IPv4 routing table and getifaddrs.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

#include "quillmere_network/port_map_route.hpp"

namespace quillmere_network::port_map {
namespace {

class LinuxRouteSource final : public RouteSource {
 public:
  // Returns the whole table as unparsed text, or none when the file cannot be opened.
  std::optional<std::string> route_table() override {
    std::ifstream in("/proc/net/route");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // If getifaddrs fails, the result is an empty list. Entries with no address or name, and
  // families other than IPv4 and IPv6, are skipped. An interface with several addresses appears
  // once for each address.
  std::vector<InterfaceAddress> interface_addresses() override {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !i->ifa_name) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        // s_addr is in network byte order, and ntohl gives the host-order integer that address_v4
        // takes.
        out.push_back({i->ifa_name, boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr))});
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        boost::asio::ip::address_v6::bytes_type bytes;
        // The bytes are copied as they are, because address_v6 takes network-order bytes; the
        // scope id is not kept.
        std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
        out.push_back({i->ifa_name, boost::asio::ip::address_v6(bytes)});
      }
    }
    // Every needed value was copied out, so the list can be freed here.
    freeifaddrs(list);
    return out;
  }
};

}  // namespace

// Each call returns a new source.
std::shared_ptr<RouteSource> RouteSource::system() { return std::make_shared<LinuxRouteSource>(); }

}  // namespace quillmere_network::port_map
