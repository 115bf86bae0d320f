#pragma once
// How one router is driven (NAT-PMP or UPnP), and the record of open mappings that
// lets the next start remove what a crashed run left behind.
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillmere_network/port_map_upnp.hpp"

namespace quillmere_network::port_map {

struct NatPmpMethod {
  SocketAddress server;
  bool operator==(const NatPmpMethod&) const = default;
};

using Method = std::variant<NatPmpMethod, upnp::Igd>;

// "NAT-PMP" or "UPnP", as log lines name them.
std::string_view method_name(const Method& method);

// Maps `internal_port` of `local` and returns the external address and lease. With
// `same_port_only` (a renewal) a UPnP conflict comes back as the UPnP error 718.
boost::asio::awaitable<quillmere_base::Result<upnp::Grant, upnp::SoapError>> method_add(
    const Method& method, Ipv4 local, std::uint16_t internal_port, std::uint16_t requested_external_port,
    PortMapTiming timing, bool same_port_only = false);

// Deletes one mapping. A failure is logged at debug level; returns whether it worked.
boost::asio::awaitable<bool> method_delete(const Method& method, Ipv4 local, std::uint16_t internal_port,
                                           std::uint16_t external_port, PortMapTiming timing);

// One open mapping as the record file keeps it.
struct MappingRecord {
  Method method;
  SocketAddressV4 local;
  std::uint16_t external_port = 0;
  bool operator==(const MappingRecord&) const = default;
};

// The record file lives in the state directory; without one nothing is recorded.
void record_mapping(const MappingRecord& record);
void forget_mapping(const MappingRecord& record);
// Every recorded mapping; the file is emptied.
std::vector<MappingRecord> take_recorded_mappings();

// Deletes the mappings a previous run recorded and never removed, all within the
// close bound. Each is tried once.
boost::asio::awaitable<void> remove_leftover_mappings(PortMapTiming timing);

}  // namespace quillmere_network::port_map
