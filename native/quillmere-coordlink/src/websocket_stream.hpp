#pragma once
// The coordinator WebSocket's upgraded stream, plain or TLS, behind one
// interface, so that the connection's loops (websocket.cpp) are written and
// compiled once and never see Beast's WebSocket code. Each stream kind is
// opened in a translation unit of its own (websocket_plain.cpp,
// websocket_tls.cpp): Beast's WebSocket and HTTP operations are costly to
// compile, and one unit holding both kinds dominated the build.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}

namespace quillmere_coordlink::detail {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual boost::asio::awaitable<boost::system::error_code> write_text(const std::string& text) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> ping() = 0;
  // (error, whether the message is text); the message is in `buffer`.
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, bool>> read(
      boost::beast::flat_buffer& buffer) = 0;
  virtual void on_control_frame(std::function<void()> heard) = 0;
  virtual void close_now() = 0;
};

// Where and how to open: the addresses the host resolved to, the upgrade
// request's Host header and target, and the deadline that bounds connecting,
// TLS and the upgrade together.
struct Dial {
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
  std::string host;    // the URL's host, for SNI and the certificate check
  std::string header;  // the Host header (host, and the port when not the default)
  std::string target;
  std::chrono::steady_clock::time_point deadline;
  std::size_t max_message_bytes = 0;
};

// The error is the client's description of what failed.
using Opened = std::expected<std::unique_ptr<Stream>, std::string>;

// Connects and upgrades in the clear.
boost::asio::awaitable<Opened> open_plain(Dial dial);
// Connects, runs TLS with `tls` (SNI and the host-name check) and upgrades.
boost::asio::awaitable<Opened> open_tls(Dial dial, std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace quillmere_coordlink::detail
