#include "host_application.hpp"

#include "launch_at_login.hpp"
#include "quillmere_capture/display_power.hpp"
#include "quit_signals.hpp"
#include "runtime_folder.hpp"
#include "single_instance.hpp"
#include "system_log.hpp"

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
  // One host per user: a second launch brings the first one's window forward.
  std::unique_ptr<SingleInstance> instance;
  if (const auto folder = private_runtime_folder()) {
    instance = SingleInstance::claim(*folder);
    if (!instance) {
      if (SingleInstance::show_running(*folder)) return 0;
      write_system_log(QStringLiteral("another Quillmere Host is running but did not answer"));
      return 1;
    }
  }
  const std::filesystem::path executable = QCoreApplication::applicationFilePath().toStdString();
  auto context = ShellContext::for_this_session(executable);
  MainHostWindow window(*context, create_ui);
  // The UI has said why (system log); there is nothing to show.
  if (!window.ui_started()) return 1;
  if (instance) {
    instance->on_show_requested([&window] {
      window.showNormal();
      window.raise();
      window.activateWindow();
    });
  }
  QuitSignals quit_signals(context->messenger());
  window.show();
  app.finish_launching(*context, executable);
  return app.exec();
}

}  // namespace quillmere_shell
