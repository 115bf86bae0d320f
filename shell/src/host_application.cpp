#include "host_application.hpp"

#include "launch_at_login.hpp"
#include "quillmere_capture/display_power.hpp"
#include "quit_signals.hpp"

namespace quillmere_shell {

namespace power = quillmere_capture::display_power;

HostApplication::HostApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("Quillmere Host"));
  setQuitOnLastWindowClosed(false);
}

HostApplication::~HostApplication() = default;

void HostApplication::finish_launching(ShellContext& context, const std::filesystem::path& executable) {
  // Held for the life of the process: a session may start at any time.
  if (context.power()) {
    auto inhibitor =
        context.power()->inhibit(power::InhibitKind::DisplaySleep, "Quillmere Host serves remote desktop sessions");
    if (inhibitor) {
      no_idle_ = std::move(*inhibitor);
    } else {
      context.log()(QStringLiteral("idle inhibitor unavailable: ") + QString::fromStdString(inhibitor.error().message));
    }
  }
  auto_register_login_item_if_needed(executable, context.login_item(), context.settings(), context.log());
  // Values left behind mean a run ended while the displays were dimmed.
  if (!context.dimmer().saved().isEmpty()) context.dimmer().restore();
}

int run_host(int argc, char** argv, const UiFactory& create_ui) {
  HostApplication app(argc, argv);
  const std::filesystem::path executable = QCoreApplication::applicationFilePath().toStdString();
  auto context = ShellContext::for_this_session(executable);
  MainHostWindow window(*context, create_ui);
  // The UI has said why (system log); there is nothing to show.
  if (!window.ui_started()) return 1;
  QuitSignals quit_signals(context->messenger());
  window.show();
  app.finish_launching(*context, executable);
  return app.exec();
}

}  // namespace quillmere_shell
