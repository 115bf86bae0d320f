#pragma once
// The tray: the app's icon in the system tray with a menu that follows the
// host's state (status lines, the two settings when known, show window,
// quit) and a tooltip. Closing the window leaves the app running here.
//
// Quit stops hosting before it unlocks the privacy screen, so a viewer is
// never left in control with the curtain gone; a failed stop is logged and
// the app still exits.
//
// Threads: the UI's event loop only.
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/hosting_ports.hpp"
#include "core/channels.hpp"
#include "core/host_api.hpp"
#include "core/host_window.hpp"
#include "core/timers.hpp"

namespace quillmere_host::features {

namespace qb = quillmere_bridge;

// "원격 연결됨 (이름)", "원격 연결됨", "온라인 · 연결 대기 중" or "오프라인".
QString tray_status_text(const qb::HostStatusDto& status);

struct TrayEntry {
  enum class Kind { Info, Separator, Checkbox, Action };
  QString key;  // "launch_at_login", "privacy_screen", "show", "quit"; empty for the others
  QString text;
  Kind kind = Kind::Info;
  bool checked = false;
  bool operator==(const TrayEntry&) const = default;
};

// An entry's text as a menu item's text: a name's "&" stays an "&" (no mnemonic).
QString tray_menu_text(const QString& text);
// "Quillmere Host — " and the status text, as markup that shows it literally.
QString tray_tooltip(const qb::HostStatusDto& status);

// The menu, in order; a setting that is unknown has no entry.
std::vector<TrayEntry> tray_menu(const qb::HostStatusDto& status, const std::optional<QString>& version,
                                 core::Setting launchAtLogin, core::Setting privacyScreen);

// How long quitting waits for hosting to stop.
inline constexpr core::milliseconds kQuitStopLimit{10'000};

// The app's quit: stops hosting (a failure, or no answer within
// kQuitStopLimit, is logged and the app still exits), unlocks the privacy
// screen, exits with 0. The tray's "종료" and a quit the executable asks for
// both end here.
core::Task<> quitApp(core::HostApi& api, core::PrivacyScreenClient& privacy, core::Timers& timers,
                     std::function<void(int)> exit);

// The app's own tray icon: a gold crescent on a dark disc.
QIcon tray_icon();

// The tray icon that stays in place across controllers (sign-out keeps it).
class TrayIconHost {
 public:
  TrayIconHost();
  QSystemTrayIcon& icon() { return icon_; }
  QMenu& menu() { return menu_; }

 private:
  QMenu menu_;
  QSystemTrayIcon icon_;
};

class TrayController final : public QObject,
                             public app::TrayPort,
                             public std::enable_shared_from_this<TrayController> {
  Q_OBJECT
 public:
  struct Services {
    core::HostApi& api;
    quillmere_channels::Messenger& messenger;
    core::HostWindow& window;
    core::Timers& timers;
    TrayIconHost& host;
    QString coordinatorUrl;
    // Ends the process with this exit code.
    std::function<void(int)> exit;
  };
  TrayController(Services services, app::TrayCallbacks callbacks);

  core::Task<std::expected<void, QString>> init() override;
  core::Task<> updateMenu() override;
  void dispose() override;

  core::Task<> toggleLaunchAtLogin();
  core::Task<> togglePrivacyScreen();
  void showMainWindow();
  core::Task<> quit();
  // A click on the entry with this key.
  void itemClicked(const QString& key);

 private:
  void activated(QSystemTrayIcon::ActivationReason reason);

  Services services_;
  app::TrayCallbacks callbacks_;
  core::PrivacyScreenClient privacy_;
  core::LaunchAtLoginClient launchAtLoginClient_;
  std::optional<QString> version_;
  core::Setting launchAtLogin_;
  core::Setting privacyScreen_;
  QMetaObject::Connection listener_;
  // After dispose the tray host may be gone: a step that waited touches it no more.
  bool disposed_ = false;
};

}  // namespace quillmere_host::features
