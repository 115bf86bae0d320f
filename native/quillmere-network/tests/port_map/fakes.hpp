#pragma once
// Routers for the port-mapping tests, all on 127.0.0.1 and driven by the test's
// own io_context: a NAT-PMP server, a unicast SSDP responder and an IGD HTTP server.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillmere_network/port_map.hpp"

namespace quillmere_network::port_map::testing {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using SteadyTime = std::chrono::steady_clock::time_point;

// Runs the io_context until `done` holds, at most `limit` of real time.
bool run_until(asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs one coroutine to its end on the io_context and returns its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    result.emplace(std::move(value));
  });
  if (!run_until(io, [&] { return result.has_value(); })) throw std::runtime_error("coroutine did not finish");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}
void run(asio::io_context& io, asio::awaitable<void> task);

inline const Ipv4 kLoopback = asio::ip::make_address_v4("127.0.0.1");
// A public address (198.18/15 counts as public) that only ever appears inside replies.
inline const Ipv4 kExternal = asio::ip::make_address_v4("198.18.0.7");

// ---- NAT-PMP ----

class FakeNatPmp {
 public:
  explicit FakeNatPmp(asio::io_context& io);
  ~FakeNatPmp();
  SocketAddress address() const;

  struct Received {
    Bytes bytes;
    SteadyTime at;
  };
  std::vector<Received> requests;

  // How the router answers; by default a working router with the settings below.
  std::function<std::vector<Bytes>(const Bytes& request)> reply;
  Ipv4 external = kExternal;
  std::uint32_t lifetime = 3600;
  std::optional<std::uint16_t> grant_port;  // default: the suggested port
  bool silent = false;
  // While set, replies to map requests are kept back until release().
  bool hold_maps = false;
  void release();

  std::vector<Bytes> default_reply(const Bytes& request) const;
  static Bytes external_reply(Ipv4 address, std::uint16_t result = 0);
  static Bytes map_reply(std::uint16_t internal, std::uint16_t external, std::uint32_t lifetime,
                         std::uint16_t result = 0);
  // Requests with this opcode (0 external address, 1 UDP map); unmaps are maps with lifetime 0.
  std::vector<Bytes> with_opcode(std::uint8_t opcode) const;
  std::size_t unmaps() const;

 private:
  asio::awaitable<void> serve();
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint last_sender_;
  std::vector<Bytes> held_;
};

// ---- SSDP ----

class FakeSsdp {
 public:
  explicit FakeSsdp(asio::io_context& io);
  ~FakeSsdp();
  SocketAddress address() const;
  std::vector<std::string> searches;
  // Sent back, in order, to the first search.
  std::vector<std::string> responses;
  static std::string response_with_location(const std::string& location);

 private:
  asio::awaitable<void> serve();
  asio::ip::udp::socket socket_;
};

// ---- IGD HTTP ----

struct HttpReply {
  std::string bytes;
  bool close = true;  // false keeps the connection open after the reply
};

class FakeIgd {
 public:
  explicit FakeIgd(asio::io_context& io);
  ~FakeIgd();
  SocketAddressV4 address() const;
  std::string location() const;  // the description's URL

  std::vector<std::string> requests;  // raw bytes of each request
  std::function<HttpReply(const std::string& request)> handler;

  // The default router's state.
  std::string description;
  std::deque<std::uint16_t> add_faults;  // fault codes for the next AddPortMapping calls
  std::string external_ip = "198.18.0.7";
  HttpReply default_handler(const std::string& request);

  // "AddPortMapping" etc. of each SOAP request, in order.
  std::vector<std::string> actions() const;
  std::vector<std::string> bodies_of(const std::string& action) const;

  static std::string description_xml(const std::vector<std::pair<std::string, std::string>>& services);
  static HttpReply ok(const std::string& body);
  static HttpReply fault(std::uint16_t code, const std::string& prefix = "");

 private:
  asio::awaitable<void> serve();
  asio::awaitable<void> connection(asio::ip::tcp::socket socket);
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> kept_open_;
};

std::string body_of(const std::string& request);

}  // namespace quillmere_network::port_map::testing
