// The UPnP side's network exchanges: SSDP search, description fetch, SOAP calls.
#include <random>

#include <boost/asio/ip/address.hpp>

#include "port_map/io.hpp"
#include "port_map/text.hpp"
#include "quillmere_network/port_map_upnp.hpp"

namespace quillmere_network::port_map::upnp {
namespace {

namespace asio = io::asio;
using asio::ip::tcp;
using asio::ip::udp;
using io::awaitable;
using quillmere_base::fail;
using quillmere_base::Result;

// Sends the request and collects the reply with no time limit of its own, so callers go through
// http. Reading ends on close, on a complete message, or past the size cap; the collected bytes
// are then parsed whole.
awaitable<IoResult<HttpResponse>> exchange(SocketAddressV4 address, std::string request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto [ec] = co_await socket.async_connect(io::tcp_endpoint(address), io::use_tuple); ec) {
    co_return fail(IoError::system(ec));
  }
  // async_write_some may send only part of the buffer, so the loop resumes at the offset; a
  // zero-byte write fails instead of spinning.
  for (std::size_t written = 0; written < request.size();) {
    auto [ec, n] = co_await socket.async_write_some(asio::buffer(request.data() + written, request.size() - written),
                                                    io::use_tuple);
    if (ec) co_return fail(IoError::system(ec));
    if (n == 0) co_return fail(IoError::write_zero());
    written += n;
  }
  ResponseScanner scanner;
  std::array<char, kHttpReadPiece> piece;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), io::use_tuple);
    // A close before the head's blank line leaves a truncated buffer, which parse_response
    // rejects.
    if (ec == asio::error::eof || (!ec && n == 0)) break;  // the server closed
    if (ec) co_return fail(IoError::system(ec));
    scanner.add(std::string_view(piece.data(), n));
    // The cap is checked after appending, so the buffer can pass it by up to one piece before the
    // call fails.
    if (scanner.bytes().size() > kHttpResponseCap) co_return fail(IoError::other("HTTP response too large"));
    if (scanner.complete()) break;  // devices may keep the connection open
  }
  co_return parse_response(scanner.bytes());
}

// A random external port in 49152–65535.
std::uint16_t random_high_port() {
  thread_local std::mt19937 rng{std::random_device{}()};
  // Setting the top two bits maps any draw into the range, e.g. 5 becomes 0xC005 = 49157.
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(rng) | 0xC000);
}

}  // namespace

awaitable<IoResult<HttpResponse>> http(SocketAddressV4 address, std::string request,
                                       std::chrono::milliseconds limit) {
  // An empty result from io::within means the limit passed; otherwise the exchange's own success
  // or error is passed on.
  auto result = co_await io::within(limit, exchange(address, std::move(request)));
  if (!result) co_return fail(IoError::timed_out());
  co_return std::move(*result);
}

// Turns an http URL into an IPv4 socket address and a path. IP literals are used directly, and an
// IPv6 literal fails. Host names are resolved, and the first IPv4 result wins.
awaitable<IoResult<std::pair<SocketAddressV4, std::string>>> split_url(std::string url) {
  auto parts = url_parts(url);
  if (!parts) co_return fail(std::move(parts.error()));
  boost::system::error_code ec;
  // make_address fails on host names, which sends them on to the resolver below.
  if (auto literal = asio::ip::make_address(parts->host, ec); !ec) {
    if (!literal.is_v4()) co_return fail(IoError::other("no IPv4 address"));
    co_return std::pair{SocketAddressV4{literal.to_v4(), parts->port}, std::move(parts->path)};
  }
  // A host name: the resolver works on its own thread, off the async workers.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(parts->host, std::to_string(parts->port), io::use_tuple);
  if (resolve_ec) co_return fail(IoError::system(resolve_ec));
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    if (endpoint.address().is_v4()) {
      co_return std::pair{SocketAddressV4{endpoint.address().to_v4(), endpoint.port()}, std::move(parts->path)};
    }
  }
  co_return fail(IoError::other("no IPv4 address"));
}

// Fetches the device description at the location, then picks its control URL. A relative control
// path keeps the description's address; an absolute one is split and resolved on its own.
awaitable<IoResult<Igd>> describe(std::string location, PortMapTiming timing) {
  auto split = co_await split_url(std::move(location));
  if (!split) co_return fail(std::move(split.error()));
  const auto& [address, path] = *split;
  auto response = co_await http(address, description_request(address, path), timing.http_limit);
  if (!response) co_return fail(std::move(response.error()));
  if (response->status != 200) co_return fail(IoError::other("description HTTP " + std::to_string(response->status)));
  auto target = control_target(response->body);
  if (!target) co_return fail(std::move(target.error()));
  Igd igd{std::move(target->path), address, target->service_type};
  if (target->absolute) {
    auto control = co_await split_url(std::move(*target->absolute));
    if (!control) co_return fail(std::move(control.error()));
    igd.control_address = control->first;
    igd.control_path = std::move(control->second);
  }
  co_return igd;
}

// Binds a UDP socket on the given interface with any port and sends one search per entry of
// kSearchTargets. It then describes each replying device in turn and returns the first that
// succeeds.
awaitable<IoResult<Igd>> discover(Ipv4 interface, SocketAddress search_target, PortMapTiming timing) {
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  if (socket.open(udp::v4(), ec); ec) co_return fail(IoError::system(ec));
  if (socket.bind({interface, 0}, ec); ec) co_return fail(IoError::system(ec));
  for (std::string_view target : kSearchTargets) {
    const std::string search = search_request(target);
    auto [send_ec, sent] =
        co_await socket.async_send_to(asio::buffer(search), io::udp_endpoint(search_target), io::use_tuple);
    if (send_ec) co_return fail(IoError::system(send_ec));
  }

  // The deadline is fixed once and bounds the waits for datagrams. describe calls made between
  // them run under their own HTTP limits.
  const auto deadline = std::chrono::steady_clock::now() + timing.search_wait;
  IoError last = IoError::timed_out();
  std::array<char, kSearchBuffer> datagram;
  udp::endpoint sender;
  for (;;) {
    auto received = co_await io::within(deadline, socket.async_receive_from(asio::buffer(datagram), sender, io::use_tuple));
    // On timeout the last describe failure is reported, or timed_out if no reply ever described a
    // device.
    if (!received) co_return fail(std::move(last));
    auto [recv_ec, n] = *received;
    if (recv_ec) co_return fail(IoError::system(recv_ec));
    auto location = header(decode_lossy(std::string_view(datagram.data(), n)), "location");
    // Replies without a location header are ignored, and waiting goes on.
    if (!location) continue;
    auto igd = co_await describe(std::move(*location), timing);
    if (igd) co_return std::move(*igd);
    last = std::move(igd.error());
  }
}

// A 200 reply yields its body. Otherwise a numeric errorCode element in the fault body becomes a
// UPnP code, and anything else an I/O error naming the action and status.
awaitable<Result<std::string, SoapError>> Igd::soap(std::string_view action, std::string arguments,
                                                    PortMapTiming timing) const {
  const std::string action_name(action);  // kept in the frame across the suspension
  auto response = co_await http(control_address, soap_request(*this, action_name, arguments), timing.http_limit);
  if (!response) co_return fail(SoapError{std::move(response.error())});
  if (response->status == 200) co_return std::move(response->body);
  if (auto code = tag(response->body, "errorCode")) {
    // A code that is not a decimal number fitting 16 bits falls through to the HTTP-status error.
    if (auto value = text::parse_unsigned<std::uint16_t>(text::trim(*code))) co_return fail(SoapError{*value});
  }
  co_return fail(SoapError{IoError::other(action_name + " HTTP " + std::to_string(response->status))});
}

// Asks for the external address first, then makes up to kAddAttempts AddPortMapping calls. Code
// 718 moves to a random high port unless same_port_only is set. Code 725 retries once with lease
// 0, and any other error ends the call. The Grant's lease is 0 when a permanent mapping was taken.
awaitable<Result<Grant, SoapError>> Igd::add(Ipv4 internal_client, std::uint16_t internal_port,
                                             std::uint16_t requested_external_port, PortMapTiming timing,
                                             bool same_port_only) const {
  auto body = co_await soap("GetExternalIPAddress", "", timing);
  // A UPnP code here is turned into an IoError, so callers of add see only 718 codes kept as such.
  if (!body) co_return fail(SoapError{body.error().into_io()});
  boost::system::error_code ec;
  const auto external_ip =
      asio::ip::make_address_v4(std::string(text::trim(tag(*body, "NewExternalIPAddress").value_or(""))), ec);
  // An external address that does not parse as IPv4 ends the call before any mapping is tried.
  if (ec) co_return fail(SoapError{IoError::other("no external address")});

  std::uint32_t lease = kLeaseSeconds;
  std::uint16_t external_port = requested_external_port;
  for (int attempt = 0; attempt < kAddAttempts; ++attempt) {
    auto added = co_await soap(
        "AddPortMapping", add_port_mapping_arguments(external_port, internal_client, internal_port, lease), timing);
    if (added) co_return Grant{{external_ip, external_port}, std::chrono::seconds(lease)};
    if (added.error().is_upnp(718)) {  // conflict in mapping entry: the port is someone else's
      if (same_port_only) co_return fail(std::move(added.error()));
      external_port = random_high_port();
    } else if (added.error().is_upnp(725) && lease != 0) {  // only permanent leases supported
      // The lease != 0 guard lets this fallback happen at most once; a second 725 takes the
      // failure branch.
      lease = 0;
    } else {
      co_return fail(SoapError{added.error().into_io()});
    }
  }
  // Reached only after every attempt was used on 718 or 725 replies.
  co_return fail(SoapError{IoError::other("no free external port")});
}

awaitable<Result<void, SoapError>> Igd::remove(std::uint16_t external_port, PortMapTiming timing) const {
  // Errors are passed on unchanged, so a UPnP code from DeletePortMapping stays visible.
  auto removed = co_await soap("DeletePortMapping", delete_port_mapping_arguments(external_port), timing);
  if (!removed) co_return fail(std::move(removed.error()));
  co_return Result<void, SoapError>{};
}

}  // namespace quillmere_network::port_map::upnp
