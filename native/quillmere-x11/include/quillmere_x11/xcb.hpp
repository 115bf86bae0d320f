#pragma once
// Opening an xcb connection, for the X11 backends that speak xcb (screen
// capture, the cursor, RandR and window fitting). Kept apart from
// connection.hpp so that xcb code does not see Xlib's macros.
//
// Threads: an xcb connection may be used from any thread. xcb never ends the
// process when a connection breaks: xcb_connection_has_error reports it, and
// the owner follows the rule of connection.hpp (the operation that meets the
// break fails, the next one connects afresh).
#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <string>

namespace quillmere_x11 {

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

struct XcbDisplay {
  XcbConnection connection;
  xcb_screen_t* screen = nullptr;  // the display name's screen, owned by the connection
};

// Connects to `name` ($DISPLAY when none); none when no server answers.
std::optional<XcbDisplay> open_xcb(const std::optional<std::string>& name);

}  // namespace quillmere_x11
