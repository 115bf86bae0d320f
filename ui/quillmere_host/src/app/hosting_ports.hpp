#pragma once
// What the app shell needs of the tray and of the session-approval
// controller; they are made when hosting first starts and released on
// sign-out.
//
// Threads: the UI's event loop only.
#include <QString>

#include <expected>
#include <functional>

#include "core/task.hpp"

namespace quillmere_host::app {

class TrayPort {
 public:
  virtual ~TrayPort() = default;
  // Puts the icon and menu up; a failure's text when that did not work.
  virtual core::Task<std::expected<void, QString>> init() = 0;
  virtual core::Task<> updateMenu() = 0;
  // Stops listening to the tray; the icon stays until quit.
  virtual void dispose() = 0;
};

// The tray reports a setting it changed back to the shell.
struct TrayCallbacks {
  std::function<void(bool)> launchAtLoginChanged;
  std::function<void(bool)> privacyScreenChanged;
};

class ApprovalPort {
 public:
  virtual ~ApprovalPort() = default;
  // Subscribes to session requests once; later calls do nothing.
  virtual void startListening() = 0;
  virtual void dispose() = 0;
};

}  // namespace quillmere_host::app
