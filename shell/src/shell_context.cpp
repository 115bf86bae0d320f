/*
 * Builds the services the window and application share. for_this_session collects each platform
 * service into a ShellParts, and the constructor moves them into parts_ before wiring the dimmer,
 * privacy screen and web sign-in to them.
 */
#include "shell_context.hpp"

#include "quillmere_capture/display_power.hpp"

namespace quillmere_shell {

// Members start in declaration order: parts_ first, then dimmer_, which takes displays out of
// parts_ (left empty afterwards), and privacy_screen_ after dimmer_ and cursor_. settings must be
// non-null because it is dereferenced here.
ShellContext::ShellContext(ShellParts parts)
    : parts_(std::move(parts)),
      dimmer_(std::move(parts_.displays), *parts_.settings),
      privacy_screen_(*parts_.settings, dimmer_, cursor_, parts_.power, parts_.log),
      web_auth_(parts_.url_opener, parts_.auth_callback_socket) {}

std::unique_ptr<ShellContext> ShellContext::for_this_session(const std::filesystem::path& executable) {
  ShellParts parts;
  parts.settings = Settings::open_default();
  const auto entry = default_autostart_entry();
  parts.login_item = make_autostart_item(entry, executable);
  // autostart_folder stays an empty path when there is no autostart entry.
  if (entry) parts.autostart_folder = entry->parent_path();
  parts.displays = make_randr_gamma_brightness();
  parts.auth_callback_socket = default_auth_callback_socket();
  parts.url_opener = desktop_url_opener();
  parts.log = system_log();
  parts.power = quillmere_capture::display_power::make_logind_backend();
  return std::make_unique<ShellContext>(std::move(parts));
}

}  // namespace quillmere_shell
