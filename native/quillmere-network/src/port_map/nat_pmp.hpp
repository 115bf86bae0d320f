#pragma once
// NAT-PMP (RFC 6886) exchanges with the gateway: external address, map and unmap.
// All integers on the wire are big-endian.
#include <array>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillmere_network/port_map_upnp.hpp"

namespace quillmere_network::port_map::nat_pmp {

inline constexpr std::uint16_t kServerPort = 5351;
inline constexpr std::size_t kReplyBuffer = 64;
inline constexpr std::uint32_t kLeaseSeconds = 3600;

std::vector<std::uint8_t> external_address_request();
std::vector<std::uint8_t> map_request(std::uint16_t internal_port, std::uint16_t external_port,
                                      std::uint32_t lifetime_seconds);

// Whether a datagram answers a request with this opcode: long enough, version 0,
// and the opcode with its top bit set.
bool answers(const std::uint8_t* reply, std::size_t length, std::size_t expected_length, std::uint8_t opcode);

// Sends the request from `interface` up to three times, each attempt with its own
// deadline, and returns the first accepted reply with result code 0.
boost::asio::awaitable<upnp::IoResult<std::vector<std::uint8_t>>> request(
    SocketAddress server, Ipv4 interface, std::vector<std::uint8_t> request, std::size_t expected_length,
    PortMapTiming timing);

boost::asio::awaitable<upnp::IoResult<Ipv4>> external_ip(SocketAddress server, Ipv4 interface, PortMapTiming timing);

struct Mapped {
  std::uint16_t external_port = 0;
  std::uint32_t lifetime_seconds = 0;
};
// A refusal (external port or lifetime 0) is the error "router refused the mapping".
boost::asio::awaitable<upnp::IoResult<Mapped>> map_udp(SocketAddress server, Ipv4 interface,
                                                       std::uint16_t internal_port, std::uint16_t external_port,
                                                       PortMapTiming timing);
boost::asio::awaitable<upnp::IoResult<void>> unmap_udp(SocketAddress server, Ipv4 interface,
                                                       std::uint16_t internal_port, PortMapTiming timing);

}  // namespace quillmere_network::port_map::nat_pmp
