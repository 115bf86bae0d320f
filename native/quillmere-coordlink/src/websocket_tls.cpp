// Opens the coordinator WebSocket over TLS.
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "quillmere_coordlink/tls.hpp"
#include "websocket_stream_of.hpp"

namespace quillmere_coordlink::detail {

namespace ssl = boost::asio::ssl;

boost::asio::awaitable<Opened> open_tls(Dial dial, std::shared_ptr<ssl::context> tls) {
  auto stream = std::make_unique<StreamOf<TlsLayer>>(co_await boost::asio::this_coro::executor, *tls);
  if (auto ec = expect_server(stream->ws.next_layer().native_handle(), dial.host))
    co_return std::unexpected(ec.message());
  if (auto ec = co_await connect(*stream, dial)) co_return std::unexpected(ec.message());
  auto [ec] = co_await stream->ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) co_return std::unexpected(ec.message());
  if (auto uec = co_await upgrade(*stream, dial)) co_return std::unexpected(uec.message());
  co_return std::move(stream);
}

}  // namespace quillmere_coordlink::detail
