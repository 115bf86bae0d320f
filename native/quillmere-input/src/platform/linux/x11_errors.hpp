#pragma once

namespace quillmere_input {

// Xlib's default error handler ends the process. A window that vanished
// between two requests (the active window closing) is routine here, so
// protocol errors are logged and the request's result is treated as empty.
// A broken connection is left to the display's exit handler (XConnection).
void install_x_error_handler();

}  // namespace quillmere_input
