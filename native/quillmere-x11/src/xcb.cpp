#include "quillmere_x11/xcb.hpp"

namespace quillmere_x11 {

std::optional<XcbDisplay> open_xcb(const std::optional<std::string>& name) {
  int screen_number = 0;
  XcbConnection connection(xcb_connect(name ? name->c_str() : nullptr, &screen_number));
  // xcb_connect never returns null: a failed connection is one in the error state.
  if (xcb_connection_has_error(connection.get())) return std::nullopt;
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screen_number && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem) return std::nullopt;
  xcb_screen_t* screen = roots.data;
  return XcbDisplay{std::move(connection), screen};
}

}  // namespace quillmere_x11
