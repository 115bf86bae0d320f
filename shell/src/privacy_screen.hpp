#pragma once
// The privacy screen: while a viewer controls the computer, a curtain covers
// every screen, the pointer is hidden and the displays are dimmed. The UI
// decides when to lock and unlock over "quillmere/privacy_screen"; the local
// user can end it with Control+Alt+Super+L and the owner's password, after
// which the UI hears "onLocalUnlockRequested" and ends the remote session.
// The on/off setting lives in the executable's settings. While locked, the
// curtains are kept above windows mapped or raised later, the curtain set
// follows the screens, and the displays are dimmed again after screen
// changes and after the system wakes.
//
// Threads: main thread, except `set_locked`, which may be called from any
// thread and then runs later on the main thread.
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "cursor_hider.hpp"
#include "curtain_keeper.hpp"
#include "display_dimmer.hpp"
#include "owner_auth.hpp"
#include "privacy_curtain.hpp"
#include "quillmere_channels/method_channel.hpp"
#include "settings.hpp"
#include "system_log.hpp"
#include "unlock_shortcut.hpp"
#include "wake_watch.hpp"

class QScreen;

namespace quillmere_shell {

inline const QString kPrivacyScreenChannel = QStringLiteral("quillmere/privacy_screen");

class PrivacyScreen : public QObject {
 public:
  // `power` tells of the system's wake (none: no re-dim after a wake); `log`
  // gets the failures the local user should be able to read about.
  PrivacyScreen(Settings& settings, DisplayDimmer& dimmer, CursorHider& cursor,
                std::shared_ptr<quillmere_capture::display_power::PowerBackend> power, SystemLog log);
  ~PrivacyScreen() override;

  // Off when QUILLMERE_PRIVACY_SCREEN is "0"; else the stored setting, on when nothing is stored.
  bool is_enabled() const;
  // Locking while disabled unlocks.
  void set_locked(bool locked, std::optional<QString> peer_name);
  bool locked() const { return locked_; }
  const std::vector<std::unique_ptr<PrivacyCurtainWindow>>& curtains() const { return curtains_; }

  // Serves `channel` and tells its far end "onLocalUnlockRequested" after a local unlock.
  void attach(quillmere_channels::MethodChannel& channel);
  void request_local_unlock();

 private:
  void lock(std::optional<QString> peer_name);
  void unlock();
  void sync_curtains();
  void screens_changed();
  void watch(QScreen* screen);
  void local_unlock_finished(bool ok);
  void keep_on_top();
  void raise_all();

  Settings& settings_;
  DisplayDimmer& dimmer_;
  CursorHider& cursor_;
  SystemLog log_;
  UnlockShortcut shortcut_;
  CurtainKeeper keeper_;
  WakeWatch wake_;
  std::vector<std::unique_ptr<PrivacyCurtainWindow>> curtains_;
  bool locked_ = false;
  std::optional<QString> peer_name_;
  bool auth_in_progress_ = false;
  QPointer<OwnerAuthPrompt> prompt_;
  std::optional<quillmere_channels::MethodChannel> notify_;
};

}  // namespace quillmere_shell
