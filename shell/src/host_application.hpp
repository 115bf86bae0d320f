#pragma once
// The application object: stays alive when its last window closes (the tray
// and hosting go on), keeps the system from idling while it runs, registers
// the login item once, and repairs a dimming that an earlier run left behind.
//
// Threads: main thread.
#include <QApplication>

#include <filesystem>
#include <memory>

#include "main_window.hpp"
#include "shell_context.hpp"

namespace quillmere_capture::display_power {
class Inhibitor;
}

namespace quillmere_shell {

class HostApplication : public QApplication {
 public:
  HostApplication(int& argc, char** argv);
  ~HostApplication() override;

  // After the window exists: the start-up steps that must never stop the app.
  void finish_launching(ShellContext& context, const std::filesystem::path& executable);

 private:
  std::unique_ptr<quillmere_capture::display_power::Inhibitor> no_idle_;
};

// The executable's life: application, settings and services, the window with
// the UI that `create_ui` makes, the start-up steps, the event loop.
int run_host(int argc, char** argv, const UiFactory& create_ui);

}  // namespace quillmere_shell
