#pragma once
// The UI runtime's ports: a number the native side posts messages to. The
// post function runs on native threads; it copies the message and queues it
// to the Qt event loop, where the port's handler receives it. A port that is
// closed (or never opened) refuses the post, which tells the native side to
// drop that stream.
//
// Threads: open, close and the handlers run on the event loop's thread;
// post_message may be called from any thread.
#include <QByteArray>
#include <cstdint>
#include <functional>

namespace quillmere_host::bridge {

using PortHandler = std::function<void(const QByteArray& message)>;

// Opens a port whose messages go to the handler, in the order they were posted.
std::int64_t open_port(PortHandler handler);
void close_port(std::int64_t port);

// The post function handed to the native side (a QmPostFunction).
bool post_message(std::int64_t port, void* message);

}  // namespace quillmere_host::bridge
