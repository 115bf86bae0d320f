#include "x11_errors.hpp"

#include <X11/Xlib.h>

#include <mutex>

#include <quillmere_base/log.hpp>

namespace quillmere_input {
namespace {

const quillmere_base::log::Logger log{"quillmere_input::platform::x11"};

int log_x_error(Display* display, XErrorEvent* error) {
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  log.debug("X error {} ({}) on request {}.{}", static_cast<int>(error->error_code), text,
            static_cast<int>(error->request_code), static_cast<int>(error->minor_code));
  return 0;
}

// Xlib's own I/O error handler ends the process before a display's exit
// handler is reached. Returning leaves the decision to that exit handler:
// ours mark the connection lost (XConnection), and a display opened without
// one still ends the process through Xlib's default exit handler.
int leave_it_to_the_exit_handler(Display*) { return 0; }

}  // namespace

void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(&log_x_error);
    XSetIOErrorHandler(&leave_it_to_the_exit_handler);
  });
}

}  // namespace quillmere_input
