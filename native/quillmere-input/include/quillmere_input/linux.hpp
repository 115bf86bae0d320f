#pragma once
// The Linux backends: XTest events and pointer on an X display, the frontmost
// application from EWMH and /proc, the clipboard selection.
#include <memory>
#include <optional>
#include <string>

#include "quillmere_input/clipboard.hpp"
#include "quillmere_input/events.hpp"
#include "quillmere_input/frontmost.hpp"

namespace quillmere_input {

namespace ime {
class InputSourcePlatform;
}

// `display` is an X display name; none means $DISPLAY. The display is opened
// at first use, and again after it could not be opened or its connection broke.
std::shared_ptr<EventBackend> make_x11_event_backend(std::optional<std::string> display = std::nullopt);
std::shared_ptr<AppSource> make_x11_app_source(std::optional<std::string> display = std::nullopt);
// The CLIPBOARD selection, served and watched by a thread of its own.
std::shared_ptr<ClipboardPlatform> make_x11_clipboard(std::optional<std::string> display = std::nullopt);
// IBus engines as input sources (shortcut keys go through `keys`); none when
// no IBus daemon answers.
std::shared_ptr<ime::InputSourcePlatform> make_ibus_input_sources(std::shared_ptr<EventBackend> keys);

}  // namespace quillmere_input
