/*
 * Shared helpers for the port-mapping code: text forms of socket addresses and I/O errors, a way
 * to scale every timing value by one factor, and a test for whether an IPv4 address is publicly
 * routable.
 */
#include <cmath>

#include "quillmere_network/port_map.hpp"

namespace quillmere_network::port_map {

std::string SocketAddressV4::to_string() const {
  return address.to_string() + ":" + std::to_string(port);
}

std::string SocketAddress::to_string() const {
  // IPv6 addresses are bracketed so the colon before the port is not read as part of the address,
  // e.g. "[::1]:5351".
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

std::string IoError::to_string() const {
  switch (kind) {
    case Kind::TimedOut:
      // The default wording is used only when no message was given.
      return message.empty() ? "timed out" : message;
    case Kind::WriteZero:
      return message.empty() ? "write zero" : message;
    case Kind::System:
      // System errors ignore `message` and report the error code's own text.
      return code.message();
    case Kind::Other:
      break;
  }
  return message;
}

// Starts from a default-constructed timing and multiplies each duration, rounding to the nearest
// millisecond: factor 0.5 turns 3 ms into 2 ms (llround(1.5) is 2). The lease length comes from
// the router, so only the factor is stored.
PortMapTiming PortMapTiming::scaled(double factor) {
  auto scale = [factor](std::chrono::milliseconds d) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(d.count() * factor)));
  };
  PortMapTiming t;
  for (auto& d : t.nat_pmp_attempts) d = scale(d);
  t.search_wait = scale(t.search_wait);
  t.http_limit = scale(t.http_limit);
  t.close_bound = scale(t.close_bound);
  t.cache_lifetime = scale(t.cache_lifetime);
  t.lease_scale = factor;
  return t;
}

bool is_public(Ipv4 address) {
  const auto b = address.to_bytes();
  const unsigned a0 = b[0], a1 = b[1], a2 = b[2];
  if (a0 == 0 || a0 == 10 || a0 == 127) return false;
  if (a0 == 100 && a1 >= 64 && a1 <= 127) return false;  // shared address space (carrier NAT)
  if (a0 == 169 && a1 == 254) return false;
  if (a0 == 172 && a1 >= 16 && a1 <= 31) return false;
  if (a0 == 192 && a1 == 168) return false;
  if (a0 == 192 && a1 == 0 && a2 == 2) return false;  // documentation ranges
  if (a0 == 198 && a1 == 51 && a2 == 100) return false;
  if (a0 == 203 && a1 == 0 && a2 == 113) return false;
  if (a0 >= 224) return false;  // multicast and reserved
  return true;
}

}  // namespace quillmere_network::port_map
