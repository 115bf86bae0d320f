#pragma once
// The two permissions the host needs. Linux has no Screen Recording or
// Accessibility permission to grant: the screen can be captured when the X
// display opens, and input can be injected when it also offers XTest. A
// request asks the same question again; nothing is cached, so a display that
// becomes usable is reported by the next call.
//
// Threads: any thread; each call opens and closes its own X connection.
#include "quillmere_bridge/contract.hpp"

namespace quillmere_host_core::api::permissions {

using quillmere_bridge::PermissionStatusDto;

PermissionStatusDto check_permissions();
bool request_screen_recording();
bool request_accessibility();

}  // namespace quillmere_host_core::api::permissions
