#pragma once
// The control session's WebSocket operations, for both stream kinds. The TLS
// kind's are compiled apart (websocket_transport_tls.cpp, explicit
// instantiations): both kinds in one file made it the costliest of the build.
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <quillmere_coordlink/url.hpp>

#include "control_transport.hpp"
#include "quillmere_network/wire.hpp"

namespace quillmere_network::session::websocket_ops {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using client::ClientError;
using Kind = ClientError::Kind;

// The control connection never offers permessage-deflate, so Beast's
// compression code is left out.
using PlainSocket = websocket::stream<beast::tcp_stream, false>;
using SecureSocket = websocket::stream<asio::ssl::stream<beast::tcp_stream>, false>;

// The host sends small frames; nothing larger is read into memory.
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

inline std::unexpected<ClientError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(ClientError{kind, std::move(detail)});
}

template <class Socket>
asio::awaitable<Outcome<void>> upgrade(Socket& socket, const quillmere_coordlink::Endpoint& endpoint) {
  socket.read_message_max(kMaxMessageBytes);
  auto [error] = co_await socket.async_handshake(quillmere_coordlink::host_header(endpoint), endpoint.target,
                                                 asio::as_tuple(asio::use_awaitable));
  if (error) co_return fail(Kind::Connect, error.message());
  socket.binary(true);
  co_return Outcome<void>{};
}

template <class Socket>
asio::awaitable<Outcome<void>> write(Socket& socket, const quillmere_protocol::Bytes& frame) {
  auto [error, written] = co_await socket.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (error) co_return fail(Kind::Send, error.message());
  co_return Outcome<void>{};
}

// The host's next message as an answer: its ImeStateEvent, or the failure the
// message (or the connection's end) stands for.
template <class Socket>
asio::awaitable<Outcome<ImeStateEvent>> read_answer(Socket& socket) {
  beast::flat_buffer buffer;
  auto [error, size] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (error == websocket::error::closed || error == asio::error::eof || error == beast::http::error::end_of_stream) {
    co_return fail(Kind::ClosedBeforeAnswer);
  }
  if (error) co_return fail(Kind::Recv, error.message());
  if (!socket.got_binary()) co_return fail(Kind::UnexpectedMessage);
  const auto data = buffer.cdata();
  auto answer = wire::decode_ime_state({static_cast<const std::uint8_t*>(data.data()), data.size()});
  if (!answer) co_return fail(Kind::Wire, answer.error().to_string());
  co_return std::move(*answer);
}

extern template asio::awaitable<Outcome<void>> upgrade(SecureSocket&, const quillmere_coordlink::Endpoint&);
extern template asio::awaitable<Outcome<void>> write(SecureSocket&, const quillmere_protocol::Bytes&);
extern template asio::awaitable<Outcome<ImeStateEvent>> read_answer(SecureSocket&);

}  // namespace quillmere_network::session::websocket_ops
