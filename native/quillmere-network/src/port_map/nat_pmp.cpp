/*
 * Builds NAT-PMP datagrams and runs the exchange with the server. request opens a UDP socket on
 * the chosen interface, sends once per attempt and waits for a matching reply. external_ip,
 * map_udp and unmap_udp each call request and read their fields from fixed offsets in the reply.
 */
#include "port_map/nat_pmp.hpp"

#include "port_map/io.hpp"

namespace quillmere_network::port_map::nat_pmp {
namespace {

using io::asio::ip::udp;
using quillmere_base::fail;

// Reads two bytes, high byte first: {0x13, 0x88} gives 5000.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// Version 0, opcode 0.
std::vector<std::uint8_t> external_address_request() { return {0, 0}; }

std::vector<std::uint8_t> map_request(std::uint16_t internal_port, std::uint16_t external_port,
                                      std::uint32_t lifetime_seconds) {
  // Takes the byte at the given shift: port 5000 gives 0x13 for shift 8 and 0x88 for shift 0.
  auto hi = [](auto v, int shift) { return static_cast<std::uint8_t>((v >> shift) & 0xFF); };
  return {0, 1, 0, 0,  // version, opcode UDP, reserved
          hi(internal_port, 8), hi(internal_port, 0), hi(external_port, 8), hi(external_port, 0),
          hi(lifetime_seconds, 24), hi(lifetime_seconds, 16), hi(lifetime_seconds, 8), hi(lifetime_seconds, 0)};
}

bool answers(const std::uint8_t* reply, std::size_t length, std::size_t expected_length, std::uint8_t opcode) {
  // The length >= 2 check keeps reply[1] in bounds even when expected_length is smaller. The reply
  // opcode is the request opcode with 0x80 added, e.g. 1 becomes 0x81.
  return length >= expected_length && length >= 2 && reply[0] == 0 && reply[1] == (opcode | 0x80);
}

io::awaitable<upnp::IoResult<std::vector<std::uint8_t>>> request(SocketAddress server, Ipv4 interface,
                                                                 std::vector<std::uint8_t> request,
                                                                 std::size_t expected_length, PortMapTiming timing) {
  // Bound to the interface and connected to the server, so only the server's datagrams arrive.
  udp::socket socket(co_await io::asio::this_coro::executor);
  boost::system::error_code ec;
  if (socket.open(udp::v4(), ec); ec) co_return fail(IoError::system(ec));
  // Port 0 lets the system choose the source port.
  if (socket.bind({interface, 0}, ec); ec) co_return fail(IoError::system(ec));
  if (socket.connect(io::udp_endpoint(server), ec); ec) co_return fail(IoError::system(ec));

  std::array<std::uint8_t, kReplyBuffer> reply{};
  // Sends once for each entry of nat_pmp_attempts, then waits that entry's duration.
  for (const auto attempt : timing.nat_pmp_attempts) {
    if (auto [send_ec, sent] = co_await socket.async_send(io::asio::buffer(request), io::use_tuple); send_ec) {
      co_return fail(IoError::system(send_ec));
    }
    const auto deadline = std::chrono::steady_clock::now() + attempt;
    for (;;) {
      // The deadline is fixed for the attempt, so ignored datagrams use up its time instead of
      // restarting the wait.
      auto received = co_await io::within(deadline, socket.async_receive(io::asio::buffer(reply), io::use_tuple));
      if (!received) break;  // next attempt
      auto [recv_ec, length] = *received;
      if (recv_ec) co_return fail(IoError::system(recv_ec));
      // request[1] is the request's opcode. Short or unrelated datagrams are ignored and the wait
      // continues.
      if (!answers(reply.data(), length, expected_length, request[1])) continue;
      // The result code is in bytes 2–3. A nonzero code ends the exchange at once, with no further
      // attempts.
      if (const auto code = be16(&reply[2]); code != 0) {
        co_return fail(IoError::other("result code " + std::to_string(code)));
      }
      // Only the bytes actually received are returned, not the whole buffer.
      co_return std::vector<std::uint8_t>(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(length));
    }
  }
  // Reached only when every attempt passed without an accepted reply.
  co_return fail(IoError::timed_out());
}

io::awaitable<upnp::IoResult<Ipv4>> external_ip(SocketAddress server, Ipv4 interface, PortMapTiming timing) {
  auto reply = co_await request(server, interface, external_address_request(), 12, timing);
  if (!reply) co_return fail(std::move(reply.error()));
  // The external address is at offset 8 of the 12-byte reply.
  co_return Ipv4(be32(&(*reply)[8]));
}

io::awaitable<upnp::IoResult<Mapped>> map_udp(SocketAddress server, Ipv4 interface, std::uint16_t internal_port,
                                              std::uint16_t external_port, PortMapTiming timing) {
  auto reply = co_await request(server, interface, map_request(internal_port, external_port, kLeaseSeconds), 16,
                                timing);
  if (!reply) co_return fail(std::move(reply.error()));
  // The mapped external port is at offset 10 and the lifetime at offset 12 of the 16-byte reply.
  const Mapped mapped{be16(&(*reply)[10]), be32(&(*reply)[12])};
  if (mapped.external_port == 0 || mapped.lifetime_seconds == 0) {
    co_return fail(IoError::other("router refused the mapping"));
  }
  co_return mapped;
}

io::awaitable<upnp::IoResult<void>> unmap_udp(SocketAddress server, Ipv4 interface, std::uint16_t internal_port,
                                              PortMapTiming timing) {
  // A request with external port 0 and lifetime 0 asks the server to delete the mapping for this
  // internal port.
  auto reply = co_await request(server, interface, map_request(internal_port, 0, 0), 16, timing);
  if (!reply) co_return fail(std::move(reply.error()));
  // Apart from the result code that request already checked, the reply is not read.
  co_return upnp::IoResult<void>{};
}

}  // namespace quillmere_network::port_map::nat_pmp
