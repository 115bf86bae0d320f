#include "cursor_hider.hpp"

#include <xcb/xfixes.h>

#include <cstdlib>

namespace quillmere_shell {

CursorHider::CursorHider() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  auto* version = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
  const bool usable = version && version->major_version >= 4;
  std::free(version);
  if (!usable) {
    xcb_disconnect(c);
    return;
  }
  conn_ = c;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

CursorHider::~CursorHider() {
  if (conn_) xcb_disconnect(conn_);
}

void CursorHider::hide() {
  if (hidden_) return;
  hidden_ = true;
  if (!conn_) return;
  xcb_generic_error_t* error = xcb_request_check(conn_, xcb_xfixes_hide_cursor_checked(conn_, root_));
  if (!error) ++hide_calls_;
  std::free(error);
}

void CursorHider::show() {
  if (!hidden_) return;
  hidden_ = false;
  if (!conn_) return;
  for (; hide_calls_ > 0; --hide_calls_) xcb_xfixes_show_cursor(conn_, root_);
  xcb_flush(conn_);
}

}  // namespace quillmere_shell
