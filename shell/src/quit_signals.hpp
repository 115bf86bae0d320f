#pragma once
// SIGTERM and SIGINT end the app the way the tray's quit does: the UI stops
// hosting and unlocks the privacy screen, then exits. A host stopped by its
// service manager, a logout or Ctrl-C must not leave muted speakers, dimmed
// displays or a curtain behind.
//
// The executable asks the UI with "onQuitRequested" on "quillmere/lifecycle".
// A UI that does not handle it (none, or not started) gets no say: the app
// quits at once, and quitting unlocks the privacy screen. A second signal
// while the UI is still stopping quits at once as well, so a stop that hangs
// cannot keep the process alive.
//
// Threads: main thread. The signal handler itself only writes one byte to a
// pipe that the main loop watches.
#include <QObject>
#include <QString>

#include <functional>

#include "quillmere_channels/method_channel.hpp"

class QSocketNotifier;

namespace quillmere_shell {

inline const QString kLifecycleChannel = QStringLiteral("quillmere/lifecycle");

class QuitSignals : public QObject {
 public:
  // Installs the handlers; at most one instance at a time.
  explicit QuitSignals(quillmere_channels::Messenger& messenger);
  // Puts the default handlers back.
  ~QuitSignals() override;

 private:
  void signalled();

  quillmere_channels::Messenger& messenger_;
  QSocketNotifier* notifier_ = nullptr;
  bool asked_ui_ = false;
};

}  // namespace quillmere_shell
