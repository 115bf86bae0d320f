/*
 * Splits an address text into host and port, and formats a TCP endpoint back into such text,
 * bracketing IPv6 addresses so the two read each other's output.
 */
#pragma once
// Address texts of the signalling transports.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace quillmere_network::signaling {

// "host:port" or "[v6]:port" → (host, port); none without a port.
inline std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  // The last colon is taken, so "[::1]:8080" splits before 8080, not inside the address.
  auto colon = text.rfind(':');
  // "host:" gives none, but ":80" passes with an empty host.
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // Brackets go only when both ends have one: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace quillmere_network::signaling
