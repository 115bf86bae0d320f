// Opens the coordinator WebSocket in the clear (websocket.cpp allows it to
// loopback addresses only).
#include <boost/asio/this_coro.hpp>

#include "websocket_stream_of.hpp"

namespace quillmere_coordlink::detail {

boost::asio::awaitable<Opened> open_plain(Dial dial) {
  auto stream = std::make_unique<StreamOf<PlainLayer>>(co_await boost::asio::this_coro::executor);
  if (auto ec = co_await connect(*stream, dial)) co_return std::unexpected(ec.message());
  if (auto ec = co_await upgrade(*stream, dial)) co_return std::unexpected(ec.message());
  co_return std::move(stream);
}

}  // namespace quillmere_coordlink::detail
