#pragma once
// Ownership of xcb replies, and a round trip that waits until the server has
// handled every request sent before it.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace quillmere_capture::detail {

template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
XcbReply<T> xcb_reply(T* reply) {
  return XcbReply<T>(reply, &std::free);
}

inline void xcb_round_trip(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace quillmere_capture::detail
