#include "quillmere_host_core/api/permissions.hpp"

#include <X11/Xlib.h>

#include <memory>

namespace quillmere_host_core::api::permissions {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

PermissionStatusDto probe() {
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return {false, false};
  int opcode = 0, event = 0, error = 0;
  const bool xtest = XQueryExtension(display.get(), "XTEST", &opcode, &event, &error) != 0;
  return {true, xtest};
}

}  // namespace

PermissionStatusDto check_permissions() { return probe(); }

bool request_screen_recording() { return probe().screen_recording; }

bool request_accessibility() { return probe().accessibility; }

}  // namespace quillmere_host_core::api::permissions
