#pragma once
// The executable's one window. It creates the UI in its content area, then
// registers the executable's channels in this order: web authentication, app
// info, launch at login, privacy screen.
//
// Threads: main thread.
#include <QMainWindow>

#include <functional>
#include <memory>
#include <vector>

#include "quillmere_channels/method_channel.hpp"

namespace quillmere_shell {

class ShellContext;

// Creates the UI. It gets the UI's end of the channels (`Side::Ui` of the
// messenger) and returns the widget that fills the window; the UI library
// `App` plugs in here with its QML view. No widget means the UI could not
// start (its native library is missing or from another build): the window
// then registers no channels and is never shown.
using UiFactory = std::function<QWidget*(quillmere_channels::Messenger& messenger, QWidget* parent)>;

class MainHostWindow : public QMainWindow {
 public:
  MainHostWindow(ShellContext& context, const UiFactory& create_ui);
  ~MainHostWindow() override;

  bool ui_started() const { return ui_started_; }

 private:
  bool ui_started_ = false;
  std::vector<std::unique_ptr<quillmere_channels::MethodChannel>> channels_;
};

}  // namespace quillmere_shell
