#pragma once
// Coordinator URLs: parsing, the plain-text rule and the token's encoding.
//
// Every connection to the coordinator (identity's HTTP client, presence, cloud
// signalling) goes through these, so that they agree on what a URL means and on
// when a bearer token may travel in the clear: plain http:// and ws:// only to a
// coordinator on this machine (a loopback address), TLS everywhere else.
//
// Threads: plain functions without state; safe from any thread.
#include <expected>
#include <string>
#include <string_view>

namespace boost::asio::ip {
class address;
}

namespace quillmere_coordlink {

// Where one URL points: enough to connect and to send the request line.
struct Endpoint {
  bool tls = false;
  std::string host;    // without brackets for IPv6
  std::string port;    // the scheme's default when the URL names none
  std::string target;  // path and query, at least "/"
};

// Splits an absolute http, https, ws or wss URL. The error describes the fault
// and never repeats the URL (a WebSocket URL carries a token).
std::expected<Endpoint, std::string> parse_url(std::string_view url);

// The Host header's value: the host (IPv6 in brackets) and a port that is not
// the scheme's default.
std::string host_header(const Endpoint& endpoint);

// The URL up to its "?": what error texts and log lines may show of a URL whose
// query carries a token.
std::string without_query(std::string_view url);

// RFC 3986: letters, digits and "-._~" stay, every other byte becomes "%XX"
// with upper-case digits (so each byte of a multi-byte UTF-8 character does).
std::string percent_encode(std::string_view text);

// `url` followed by "?token=" and the percent-encoded token: how the bearer
// token reaches the coordinator's WebSocket endpoints.
std::string with_token(std::string_view url, std::string_view token);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool is_loopback(const boost::asio::ip::address& address);

// The one refusal of a plain-text connection to another machine.
inline constexpr std::string_view kPlainTextRefused =
    "refusing plain http:// or ws:// to a coordinator that is not on this machine; use https://";

}  // namespace quillmere_coordlink
