/*
 * Turns control-client errors into log-ready text, builds control-client endpoints with a default
 * timeout, and decides whether an unencrypted WebSocket URL is acceptable because it only reaches
 * the local machine.
 */
#include "quillmere_network/client.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <quillmere_base/ascii.hpp>

namespace quillmere_network::client {

std::string ClientError::to_string() const {
  switch (kind) {
    case Kind::Connect:
      return fmt::format("connect failed: {}", detail);
    case Kind::ConnectTimeout:
      return "connect timed out";
    case Kind::AnswerTimeout:
      return "timed out waiting for ImeStateEvent";
    case Kind::Recv:
      return fmt::format("recv failed: {}", detail);
    case Kind::Send:
      return fmt::format("send failed: {}", detail);
    case Kind::Wire:
      return fmt::format("wire error: {}", detail);
    case Kind::ClosedBeforeAnswer:
      return "connection closed before response";
    case Kind::UnexpectedMessage:
      return "unexpected websocket message type";
    case Kind::Channel:
      return fmt::format("control channel: {}", detail);
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

// The five-second timeout carries over to clients derived through with_addr.
ControlClient ControlClient::loopback_default() { return {"ws://127.0.0.1:9847", std::chrono::seconds(5)}; }

ControlClient ControlClient::with_addr(std::string_view addr) const {
  bool has_scheme = addr.starts_with("ws://") || addr.starts_with("wss://");
  return {has_scheme ? std::string(addr) : "ws://" + std::string(addr), timeout};
}

bool plain_url_allowed(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // Any scheme other than ws, compared in lower case, is refused here; unparsable URLs are refused
  // too.
  if (!parsed || quillmere_base::ascii::to_lower(parsed->scheme()) != "ws") return false;
  auto encoded = parsed->encoded_host_address();
  std::string host(encoded.data(), encoded.size());
  // Strips IPv6 brackets, e.g. "[::1]" becomes "::1", so make_address can parse it.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (quillmere_base::ascii::to_lower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace quillmere_network::client
