#pragma once
// What the executable's window and application share: the channel messenger,
// the settings and the platform services behind the channels. Made once in
// main, after the application object and before the window.
//
// Threads: main thread.
#include <filesystem>
#include <memory>

#include "cursor_hider.hpp"
#include "display_dimmer.hpp"
#include "login_item.hpp"
#include "privacy_screen.hpp"
#include "quillmere_channels/method_channel.hpp"
#include "settings.hpp"
#include "system_log.hpp"
#include "url_opener.hpp"
#include "web_auth.hpp"

namespace quillmere_capture::display_power {
class PowerBackend;
}

namespace quillmere_shell {

struct ShellParts {
  std::unique_ptr<Settings> settings;
  std::unique_ptr<LoginItem> login_item;
  std::filesystem::path autostart_folder;
  std::unique_ptr<DisplayBrightness> displays;  // none: nothing is dimmed
  std::optional<std::filesystem::path> auth_callback_socket;
  UrlOpener url_opener;
  SystemLog log;
  // logind: the idle inhibitor and the system's wake (none: neither).
  std::shared_ptr<quillmere_capture::display_power::PowerBackend> power;
};

class ShellContext {
 public:
  explicit ShellContext(ShellParts parts);
  // The real services of this user's session.
  static std::unique_ptr<ShellContext> for_this_session(const std::filesystem::path& executable);

  quillmere_channels::Messenger& messenger() { return messenger_; }
  Settings& settings() { return *parts_.settings; }
  LoginItem& login_item() { return *parts_.login_item; }
  const std::filesystem::path& autostart_folder() const { return parts_.autostart_folder; }
  const UrlOpener& url_opener() const { return parts_.url_opener; }
  const SystemLog& log() const { return parts_.log; }
  const std::shared_ptr<quillmere_capture::display_power::PowerBackend>& power() const { return parts_.power; }
  DisplayDimmer& dimmer() { return dimmer_; }
  PrivacyScreen& privacy_screen() { return privacy_screen_; }
  WebAuth& web_auth() { return web_auth_; }

 private:
  ShellParts parts_;
  quillmere_channels::Messenger messenger_;
  DisplayDimmer dimmer_;
  CursorHider cursor_;
  PrivacyScreen privacy_screen_;
  WebAuth web_auth_;
};

}  // namespace quillmere_shell
