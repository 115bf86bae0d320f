#pragma once
// The owner's authentication for a local unlock: the password of the user
// this process runs as, checked through PAM (service "login", as screen
// lockers do) on a worker thread, because PAM may block for seconds after a
// wrong password.
//
// Threads: `check_owner_password` blocks and runs on any thread;
// `OwnerAuthPrompt` lives on the main thread and reports there.
#include <QWidget>

#include <functional>
#include <string>

#include "system_log.hpp"

class QLabel;
class QLineEdit;
class QDialogButtonBox;

namespace quillmere_shell {

inline constexpr char kOwnerAuthPamService[] = "login";

// True when PAM accepts `password` for the user this process runs as. The
// caller's copy of the password is its own to wipe.
bool check_owner_password(const std::string& password);

// Our own password prompt, shown above the curtains: it takes the keyboard
// while it is up, since the curtains leave nothing else to type into.
class OwnerAuthPrompt : public QWidget {
 public:
  // `finished` runs once: true after a password PAM accepted, false after a
  // wrong one or a cancel. The prompt closes itself first. While another
  // program holds the keyboard the prompt says so in `log` and keeps trying.
  OwnerAuthPrompt(const QString& reason, SystemLog log, std::function<void(bool)> finished);
  ~OwnerAuthPrompt() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void take_keyboard();
  void submit();
  void finish(bool ok);
  QLineEdit* password_;
  QDialogButtonBox* buttons_;
  SystemLog log_;
  bool keyboard_refused_ = false;
  std::function<void(bool)> finished_;
};

}  // namespace quillmere_shell
