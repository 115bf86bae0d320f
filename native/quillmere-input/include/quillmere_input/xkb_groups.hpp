#pragma once
// Input sources as XKB keyboard groups, for a desktop without IBus: each group
// of the keymap is one layout ("us,kr,jp" in the server's rules names), and
// switching locks the keyboard to a group. The layouts "us", "kr" and "jp"
// carry the English, Korean and Japanese ids the switcher and its texts use;
// any other layout keeps its own name.
//
// Threads: the switcher calls the platform on its dispatch thread only; the X
// calls behind it are not shared.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere_input/events.hpp"
#include "quillmere_input/ime_switch.hpp"

namespace quillmere_input::ime {

// The few X calls the XKB-group sources make, so that tests can script them.
class XkbGroupCalls {
 public:
  virtual ~XkbGroupCalls() = default;
  // The layout of each group, in group order; none when the server names none.
  virtual std::optional<std::vector<std::string>> group_layouts() = 0;
  // The group keys are typed in now; none when the keyboard state cannot be read.
  virtual std::optional<int> current_group() = 0;
  // Locks the keyboard to `group`; false when the server refused or is gone.
  virtual bool lock_group(int group) = 0;
};

// The X server's XKB groups (display name as for the other X11 backends; none
// means $DISPLAY), opened at first use and again after the connection broke.
std::shared_ptr<XkbGroupCalls> make_x11_xkb_groups(std::optional<std::string> display = std::nullopt);

// Input sources over `groups`; shortcut keys of the fallback go through `keys`.
std::shared_ptr<InputSourcePlatform> make_xkb_input_sources(std::shared_ptr<XkbGroupCalls> groups,
                                                            std::shared_ptr<EventBackend> keys);

}  // namespace quillmere_input::ime
