#pragma once
// The Linux backends: XTest events and pointer on an X display, the frontmost
// application from EWMH and /proc.
#include <memory>
#include <optional>
#include <string>

#include "quillmere_input/events.hpp"
#include "quillmere_input/frontmost.hpp"

namespace quillmere_input {

// `display` is an X display name; none means $DISPLAY. The display is opened
// at first use, and again after it could not be opened or its connection broke.
std::shared_ptr<EventBackend> make_x11_event_backend(std::optional<std::string> display = std::nullopt);
std::shared_ptr<AppSource> make_x11_app_source(std::optional<std::string> display = std::nullopt);

}  // namespace quillmere_input
