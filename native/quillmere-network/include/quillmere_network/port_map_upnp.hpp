#pragma once
// UPnP Internet Gateway Device control: SSDP search, device description, and the
// SOAP actions GetExternalIPAddress, AddPortMapping and DeletePortMapping, over a
// small HTTP/1.1 client of its own (one request per connection).
//
// The text routines work on the raw bytes a device sent: lengths and chunk sizes
// count bytes, and text is decoded (invalid UTF-8 replaced) only afterwards.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quillmere_base/result.hpp"
#include "quillmere_network/port_map.hpp"

namespace quillmere_network::port_map::upnp {

inline constexpr std::string_view kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
};

// In order of preference.
inline constexpr std::string_view kServiceTypes[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

inline constexpr std::size_t kSearchBuffer = 2048;
inline constexpr std::size_t kHttpReadPiece = 4096;
// A router's answer is a few kilobytes; anything far beyond is not one.
inline constexpr std::size_t kHttpResponseCap = 256 * 1024;
inline constexpr std::uint32_t kLeaseSeconds = 3600;
inline constexpr int kAddAttempts = 4;
inline constexpr std::string_view kDescription = "Quillmere";

// A failed SOAP call: an I/O failure or the device's UPnP error code.
struct SoapError {
  std::variant<IoError, std::uint16_t> error;

  bool is_upnp(std::uint16_t code) const {
    return std::holds_alternative<std::uint16_t>(error) && std::get<std::uint16_t>(error) == code;
  }
  // A UPnP code c becomes the I/O error "UPnP error c".
  IoError into_io() const;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // de-chunked, decoded
};

struct Grant {
  SocketAddressV4 external;
  std::chrono::seconds lease{0};
};

template <class T>
using IoResult = quillmere_base::Result<T, IoError>;

// One chosen WAN connection service; plain data, driven through its SOAP actions.
struct Igd {
  std::string control_path;  // always starts with "/"
  SocketAddressV4 control_address;
  std::string_view service_type;  // one of kServiceTypes
  bool operator==(const Igd&) const = default;

  boost::asio::awaitable<quillmere_base::Result<std::string, SoapError>> soap(
      std::string_view action, std::string arguments, PortMapTiming timing) const;

  // External address query, then AddPortMapping; a conflict (718) is retried on a
  // random high port, a refused lease (725) as a permanent one. With
  // `same_port_only` (a renewal) a conflict is returned as is.
  boost::asio::awaitable<quillmere_base::Result<Grant, SoapError>> add(
      Ipv4 internal_client, std::uint16_t internal_port, std::uint16_t requested_external_port,
      PortMapTiming timing, bool same_port_only = false) const;

  // DeletePortMapping; any 200 answer is success.
  boost::asio::awaitable<quillmere_base::Result<void, SoapError>> remove(std::uint16_t external_port,
                                                                         PortMapTiming timing) const;
};

// ---- text routines (pure) ----

// Bytes as UTF-8 text; every invalid sequence becomes U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The trimmed value of the first "name: value" line whose name matches, ignoring ASCII case.
std::optional<std::string> header(std::string_view text, std::string_view name);

// The trimmed text of the first element whose local name (namespace prefix dropped)
// is exactly `name`, up to the next "</".
std::optional<std::string> tag(std::string_view xml, std::string_view name);

// A chunked body's data; stops quietly at the last chunk or at the first malformed
// or overlong chunk, keeping what it gathered.
std::string dechunk(std::string_view body);

// Follows a response as it arrives, so that reading stops once it is complete by its
// Content-Length or its last chunk. Each piece is scanned once.
class ResponseScanner {
 public:
  void add(std::string_view piece);
  bool complete() const;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t scanned_ = 0;
  std::optional<std::size_t> body_start_;
  std::optional<std::uint64_t> content_length_;
  bool chunked_ = false;
};

// True when the bytes hold a whole response (see ResponseScanner).
bool complete(std::string_view bytes);

// Status and body of a whole response.
IoResult<HttpResponse> parse_response(std::string_view bytes);

// "http://host[:port]/path" split into host, port and path; the port defaults to 80.
struct UrlParts {
  std::string host;  // IPv6 literals without their brackets
  std::uint16_t port = 80;
  std::string path;
};
IoResult<UrlParts> url_parts(std::string_view url);

std::string search_request(std::string_view search_target);
std::string description_request(const SocketAddressV4& address, std::string_view path);
std::string soap_request(const Igd& igd, std::string_view action, std::string_view arguments);
std::string add_port_mapping_arguments(std::uint16_t external_port, Ipv4 internal_client,
                                       std::uint16_t internal_port, std::uint32_t lease_seconds);
std::string delete_port_mapping_arguments(std::uint16_t external_port);

// The Igd a description body names, relative to the address it was fetched from.
// An absolute control URL is returned as `absolute` for the caller to resolve.
struct ControlTarget {
  std::string_view service_type;
  std::optional<std::string> absolute;  // "http://…", still to be resolved
  std::string path;                     // when not absolute
};
IoResult<ControlTarget> control_target(std::string_view description_body);

// ---- network (async, on the caller's executor) ----

// Searches from `interface` towards `search_target` and takes the first device whose
// description yields a WAN connection service.
boost::asio::awaitable<IoResult<Igd>> discover(Ipv4 interface, SocketAddress search_target,
                                               PortMapTiming timing);
boost::asio::awaitable<IoResult<Igd>> describe(std::string location, PortMapTiming timing);
// One request on its own connection, within `limit`.
boost::asio::awaitable<IoResult<HttpResponse>> http(SocketAddressV4 address, std::string request,
                                                    std::chrono::milliseconds limit);
boost::asio::awaitable<IoResult<std::pair<SocketAddressV4, std::string>>> split_url(std::string url);

}  // namespace quillmere_network::port_map::upnp
