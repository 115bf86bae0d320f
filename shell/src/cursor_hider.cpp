/*
 * Hides the pointer through XFixes on a connection it opens itself, and keeps that connection only
 * when the server offers XFixes 4 or later. Without the connection, hide and show change only the
 * hidden flag.
 */
#include "cursor_hider.hpp"

#include <quillmere_x11/xcb.hpp>
#include <xcb/xfixes.h>

#include <cstdlib>

namespace quillmere_shell {

CursorHider::CursorHider() {
  auto display = quillmere_x11::open_xcb(std::nullopt);
  if (!display) return;
  xcb_connection_t* c = display->connection.get();
  auto* version = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
  const bool usable = version && version->major_version >= 4;
  std::free(version);
  if (!usable) return;
  root_ = display->screen->root;
  conn_ = display->connection.release();
}

CursorHider::~CursorHider() {
  if (conn_) xcb_disconnect(conn_);
}

void CursorHider::hide() {
  if (hidden_) return;
  hidden_ = true;
  if (!conn_) return;
  xcb_generic_error_t* error = xcb_request_check(conn_, xcb_xfixes_hide_cursor_checked(conn_, root_));
  // Only a hide that the server accepted is counted, so show sends exactly as many shows as took
  // effect.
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
