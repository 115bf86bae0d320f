#pragma once
// StreamOf's reads and writes, included by the translation unit that
// instantiates them for one lower layer.
#include "websocket_stream_of.hpp"

namespace quillmere_coordlink::detail {

template <class Next>
boost::asio::awaitable<boost::system::error_code> StreamOf<Next>::write_text(const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(boost::asio::buffer(text), use_tuple);
  co_return ec;
}

template <class Next>
boost::asio::awaitable<boost::system::error_code> StreamOf<Next>::ping() {
  auto [ec] = co_await ws.async_ping({}, use_tuple);
  co_return ec;
}

template <class Next>
boost::asio::awaitable<std::tuple<boost::system::error_code, bool>> StreamOf<Next>::read(
    boost::beast::flat_buffer& buffer) {
  auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
  co_return std::tuple{ec, ws.got_text()};
}

template <class Next>
void StreamOf<Next>::on_control_frame(std::function<void()> heard) {
  ws.control_callback(
      [heard = std::move(heard)](boost::beast::websocket::frame_type, boost::beast::string_view) { heard(); });
}

template <class Next>
void StreamOf<Next>::close_now() {
  boost::system::error_code ignored;
  auto& socket = boost::beast::get_lowest_layer(ws).socket();
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace quillmere_coordlink::detail
