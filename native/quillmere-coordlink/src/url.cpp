/*
 * Turns coordinator URLs into endpoints with Boost.URL and rebuilds the Host header from them. It
 * also cuts queries off for display and percent-encodes the token added to WebSocket URLs.
 * is_loopback() decides which resolved addresses may be reached without TLS.
 */
#include "quillmere_coordlink/url.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

namespace quillmere_coordlink {

std::expected<Endpoint, std::string> parse_url(std::string_view url) {
  // Only absolute URIs pass, so "/path" or "//host/path" fail here.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  Endpoint endpoint;
  const auto scheme = parsed->scheme_id();
  if (scheme == boost::urls::scheme::https || scheme == boost::urls::scheme::wss) {
    endpoint.tls = true;
  } else if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::ws) {
    return std::unexpected("unsupported URL scheme \"" + std::string(parsed->scheme()) + "\"");
  }
  if (!parsed->has_authority() || parsed->host().empty()) return std::unexpected("invalid URL: no host");
  endpoint.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                       : std::string(parsed->host());
  endpoint.port = parsed->has_port() ? std::string(parsed->port()) : (endpoint.tls ? "443" : "80");
  endpoint.target = std::string(parsed->encoded_path());
  if (endpoint.target.empty()) endpoint.target = "/";
  // The query stays encoded, so the token's %XX escapes reach the coordinator unchanged.
  if (parsed->has_query()) endpoint.target += "?" + std::string(parsed->encoded_query());
  return endpoint;
}

std::string host_header(const Endpoint& endpoint) {
  // Only an IPv6 host holds a colon here, since the port is separate: "::1" on port "8080" without
  // TLS gives "[::1]:8080".
  std::string host = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  if (endpoint.port != (endpoint.tls ? "443" : "80")) host += ":" + endpoint.port;
  return host;
}

// With no "?", find() returns npos and substr(0, npos) keeps the whole URL.
std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // A space (0x20) becomes "%20", and "é" (bytes 0xC3 0xA9) becomes "%C3%A9".
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string with_token(std::string_view url, std::string_view token) {
  return std::string(url) + "?token=" + percent_encode(token);
}

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace quillmere_coordlink
