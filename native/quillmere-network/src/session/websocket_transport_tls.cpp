// The control session's WebSocket operations over TLS (see websocket_ops.hpp).
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "websocket_ops.hpp"

namespace quillmere_network::session::websocket_ops {

template asio::awaitable<Outcome<void>> upgrade(SecureSocket&, const quillmere_coordlink::Endpoint&);
template asio::awaitable<Outcome<void>> write(SecureSocket&, const quillmere_protocol::Bytes&);
template asio::awaitable<Outcome<ImeStateEvent>> read_answer(SecureSocket&);

}  // namespace quillmere_network::session::websocket_ops
