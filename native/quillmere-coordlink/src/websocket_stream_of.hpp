#pragma once
// Stream over Beast's WebSocket stream for one lower layer. Each stream kind
// compiles in two translation units: its reads and writes (an explicit
// instantiation of StreamOf, websocket_*_io.cpp) and its opening (connect,
// TLS, the upgrade: websocket_plain.cpp, websocket_tls.cpp), because either
// half alone costs as much to compile as most whole files of the project.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "websocket_stream.hpp"

namespace quillmere_coordlink::detail {

constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The two lower layers. Asio's TLS stream rather than Beast's wrapper: under
// a WebSocket, clang finds two teardown overloads for the wrapper.
using PlainLayer = boost::beast::tcp_stream;
using TlsLayer = boost::asio::ssl::stream<boost::beast::tcp_stream>;

template <class Next>
class StreamOf final : public Stream {
 public:
  template <class... A>
  explicit StreamOf(A&&... args) : ws(std::forward<A>(args)...) {}

  boost::asio::awaitable<boost::system::error_code> write_text(const std::string& text) override;
  boost::asio::awaitable<boost::system::error_code> ping() override;
  boost::asio::awaitable<std::tuple<boost::system::error_code, bool>> read(boost::beast::flat_buffer& buffer) override;
  void on_control_frame(std::function<void()> heard) override;
  void close_now() override;

  // The coordinator connection never offers permessage-deflate, so Beast's
  // compression code is left out.
  boost::beast::websocket::stream<Next, false> ws;
};

// Compiled in websocket_plain_io.cpp and websocket_tls_io.cpp only.
extern template class StreamOf<PlainLayer>;
extern template class StreamOf<TlsLayer>;

// Connects the TCP layer to the first address that answers; the dial's
// deadline then bounds everything up to the end of the upgrade.
template <class Next>
boost::asio::awaitable<boost::system::error_code> connect(StreamOf<Next>& stream, const Dial& dial) {
  auto& tcp = boost::beast::get_lowest_layer(stream.ws);
  tcp.expires_at(dial.deadline);
  auto [ec, connected] = co_await tcp.async_connect(dial.addresses, use_tuple);
  co_return ec;
}

template <class Next>
boost::asio::awaitable<boost::system::error_code> upgrade(StreamOf<Next>& stream, const Dial& dial) {
  stream.ws.read_message_max(dial.max_message_bytes);
  auto [ec] = co_await stream.ws.async_handshake(dial.header, dial.target, use_tuple);
  if (!ec) boost::beast::get_lowest_layer(stream.ws).expires_never();
  co_return ec;
}

}  // namespace quillmere_coordlink::detail
