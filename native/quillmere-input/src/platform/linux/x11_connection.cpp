#include "x11_connection.hpp"

#include "x11_errors.hpp"

namespace quillmere_input {

bool XConnection::open(const std::optional<std::string>& name) {
  close();
  install_x_error_handler();
  display_ = XOpenDisplay(name ? name->c_str() : nullptr);
  if (!display_) return false;
  XSetIOErrorExitHandler(display_, &XConnection::mark_lost, this);
  return true;
}

void XConnection::close() {
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
  lost_ = false;
}

void XConnection::mark_lost(Display*, void* self) { static_cast<XConnection*>(self)->lost_ = true; }

}  // namespace quillmere_input
