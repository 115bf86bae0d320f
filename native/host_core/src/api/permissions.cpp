/*
 * Reports permission status from an X11 probe: an opened display counts as screen recording
 * allowed, and the XTEST extension counts as accessibility. The request functions show no prompt;
 * they only probe again.
 */
#include "quillmere_host_core/api/permissions.hpp"

#include <quillmere_x11/connection.hpp>

namespace quillmere_host_core::api::permissions {
namespace {

PermissionStatusDto probe() {
  quillmere_x11::Connection x;
  if (!x.open()) return {false, false};
  int opcode = 0, event = 0, error = 0;
  const bool xtest = XQueryExtension(x.get(), "XTEST", &opcode, &event, &error) != 0;
  return {true, xtest};
}

}  // namespace

PermissionStatusDto check_permissions() { return probe(); }

bool request_screen_recording() { return probe().screen_recording; }

bool request_accessibility() { return probe().accessibility; }

}  // namespace quillmere_host_core::api::permissions
