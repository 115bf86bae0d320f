#pragma once
// The bridge's process-wide posting state (see ports.cpp).
#include "quillmere_bridge/abi.h"

namespace quillmere_host_core::bridge {

void store_post_function(QmPostFunction post);
void ui_side_created();
// True when it was the last live UI side.
bool ui_side_shut_down();

}  // namespace quillmere_host_core::bridge
