// Reads and writes of the coordinator WebSocket in the clear.
#include "websocket_stream_io.hpp"

namespace quillmere_coordlink::detail {
template class StreamOf<PlainLayer>;
}
