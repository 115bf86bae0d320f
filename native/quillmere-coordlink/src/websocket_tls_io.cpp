// Reads and writes of the coordinator WebSocket over TLS.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "websocket_stream_io.hpp"

namespace quillmere_coordlink::detail {
template class StreamOf<TlsLayer>;
}
