#include "main_window.hpp"

#include "app_info_channel.hpp"
#include "launch_at_login.hpp"
#include "shell_context.hpp"

namespace quillmere_shell {

using quillmere_channels::MethodChannel;
using quillmere_channels::Side;

MainHostWindow::MainHostWindow(ShellContext& context, const UiFactory& create_ui) {
  setWindowTitle(QStringLiteral("Quillmere Host"));
  resize(440, 760);
  // The UI starts first; its first calls are queued and reach the channels
  // registered below. It sets the window's size, place and look itself.
  QWidget* ui = create_ui(context.messenger(), this);
  if (!ui) return;
  ui_started_ = true;
  setCentralWidget(ui);

  auto channel = [&](const QString& name) -> MethodChannel& {
    channels_.push_back(std::make_unique<MethodChannel>(context.messenger(), Side::Host, name));
    return *channels_.back();
  };
  context.web_auth().attach(channel(kWebAuthChannel));
  register_app_info(channel(kAppInfoChannel), this_build_version());
  register_launch_at_login(channel(kLaunchAtLoginChannel), context.login_item(), context.settings(),
                           context.url_opener(), context.autostart_folder());
  context.privacy_screen().attach(channel(kPrivacyScreenChannel));
}

MainHostWindow::~MainHostWindow() {
  for (const auto& channel : channels_) channel->set_method_call_handler({});
}

}  // namespace quillmere_shell
