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

}  // namespace

void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(&log_x_error); });
}

}  // namespace quillmere_input
