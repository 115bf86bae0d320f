#include "quillmere_x11/connection.hpp"

#include <mutex>

#include "quillmere_base/log.hpp"

namespace quillmere_x11 {
namespace {

const quillmere_base::log::Logger log{"quillmere_x11"};

int log_x_error(Display* display, XErrorEvent* error) {
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  log.debug("X error {} ({}) on request {}.{}", static_cast<int>(error->error_code), text,
            static_cast<int>(error->request_code), static_cast<int>(error->minor_code));
  return 0;
}

// Xlib's own I/O error handler ends the process before a display's exit
// handler is reached. Returning leaves the decision to that exit handler:
// Connection's marks the connection lost, and a display opened without one
// still ends the process through Xlib's default exit handler.
int leave_it_to_the_exit_handler(Display*) { return 0; }

// Both handlers are process-wide: Xlib keeps one of each for every display.
void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(&log_x_error);
    XSetIOErrorHandler(&leave_it_to_the_exit_handler);
  });
}

}  // namespace

Connection::Connection(std::optional<std::string> name) : name_(std::move(name)) {}

Connection::~Connection() { close(); }

bool Connection::open() {
  if (display_) return true;
  install_handlers();
  display_ = XOpenDisplay(name_ ? name_->c_str() : nullptr);
  if (!display_) return false;
  XSetIOErrorExitHandler(display_, &Connection::mark_lost, this);
  return true;
}

bool Connection::close_if_lost() {
  if (!lost_) return false;
  log.warn("lost the connection to X display {}; it is opened again at the next call", DisplayString(display_));
  close();
  return true;
}

void Connection::close() {
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
  lost_ = false;
}

void Connection::mark_lost(Display*, void* self) { static_cast<Connection*>(self)->lost_ = true; }

}  // namespace quillmere_x11
