#pragma once
// The app shell: which of the five phases the window shows, and the one place
// that drives hosting from the UI. Once the user is signed in and both
// permissions are granted it starts the background mesh and then the host
// session, makes the tray and the approval controller, follows the viewer's
// connection to lock the privacy screen or hide the window, handles the
// executable's local-unlock notice, and signs out when the coordinator
// rejects the stored sign-in ("(401)").
//
// Lock and unlock of the privacy screen are sent one after the other, and a
// step that waited re-checks that the connection it acts for is still the
// current one, so a late answer can never lock the screen for a viewer who
// has left. A failed stop of hosting (sign-out, local unlock) is retried once
// and otherwise shown in the error view, whose button tries again.
//
// Threads: the UI's event loop only. Held by a shared_ptr: a running step
// keeps the shell alive until it ends and checks `mounted` where it matters.
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

#include "app/hosting_ports.hpp"
#include "core/channels.hpp"
#include "core/host_api.hpp"
#include "core/host_window.hpp"
#include "core/timers.hpp"

namespace quillmere_host::app {

namespace qb = quillmere_bridge;

enum class HostPhase { loading, login, permissions, running, error };
QString phase_name(HostPhase phase);

// "(401)" in a failure's text: the coordinator rejected the stored sign-in.
bool isUnauthorizedError(const QString& text);

struct ShellServices {
  core::HostApi& api;
  quillmere_channels::Messenger& messenger;
  core::HostWindow& window;
  core::Timers& timers;
  QString coordinatorUrl;
  std::function<std::shared_ptr<TrayPort>(TrayCallbacks)> makeTray;
  std::function<std::shared_ptr<ApprovalPort>()> makeApproval;
};

class AppShell : public QObject, public std::enable_shared_from_this<AppShell> {
  Q_OBJECT
  Q_PROPERTY(QString phase READ phaseName NOTIFY changed)
  Q_PROPERTY(bool meshOnline READ meshOnline NOTIFY changed)
  Q_PROPERTY(bool viewerConnected READ viewerConnected NOTIFY changed)
  Q_PROPERTY(QString peerName READ peerNameText NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorViewText NOTIFY changed)
  Q_PROPERTY(QVariant version READ versionValue NOTIFY changed)
  Q_PROPERTY(QVariant launchAtLogin READ launchAtLoginValue NOTIFY changed)
  Q_PROPERTY(QVariant privacyScreen READ privacyScreenValue NOTIFY changed)

 public:
  static std::shared_ptr<AppShell> create(ShellServices services);
  ~AppShell() override;

  // The view's life: `start` when it is shown (initState), `dispose` when it goes.
  void start();
  void dispose();

  HostPhase phase() const { return phase_; }
  QString phaseName() const { return phase_name(phase_); }
  bool meshOnline() const { return meshOnline_; }
  bool viewerConnected() const { return viewerConnected_; }
  const std::optional<QString>& peerName() const { return peerName_; }
  QString peerNameText() const { return peerName_.value_or(QString()); }
  const std::optional<QString>& errorText() const { return errorText_; }
  // What the error view shows.
  QString errorViewText() const { return errorText_.value_or(QStringLiteral("알 수 없는 오류")); }
  QVariant versionValue() const { return version_ ? QVariant(*version_) : QVariant(); }
  core::Setting launchAtLogin() const { return launchAtLogin_; }
  core::Setting privacyScreen() const { return privacyScreen_; }
  QVariant launchAtLoginValue() const { return launchAtLogin_ ? QVariant(*launchAtLogin_) : QVariant(); }
  QVariant privacyScreenValue() const { return privacyScreen_ ? QVariant(*privacyScreen_) : QVariant(); }
  bool hasTray() const { return tray_ != nullptr; }
  bool hasApproval() const { return approval_ != nullptr; }
  bool hasViewerSubscription() const { return viewerSub_ != nullptr; }
  bool hideTimerRunning() const { return hideTimer_ != nullptr; }

  core::Task<> bootstrap();
  core::Task<> startHost();
  core::Outcome<bool> needsPermissions();
  core::Task<> launchBackgroundHost();
  core::Task<> logoutAndRetry();
  core::Task<> onViewerConnectionChanged(qb::ViewerConnectionEventDto event);
  core::Task<> handleLocalUnlock();
  std::optional<qb::HostStatusDto> hostStatus();
  core::Task<> togglePrivacyScreen(bool value);
  core::Task<> toggleLaunchAtLogin(bool value);
  core::Task<> refreshPrivacyScreen();
  core::Task<> refreshLaunchAtLogin();

  // The views' actions.
  Q_INVOKABLE void signedIn();          // the sign-in screen's success
  Q_INVOKABLE void permissionsGranted();  // the permissions screen's success
  Q_INVOKABLE void relogin();           // the error view's button
  Q_INVOKABLE void refresh();           // the running view's refresh
  Q_INVOKABLE void hideWindow();        // the running view's hide
  Q_INVOKABLE void setPrivacyScreen(bool value);
  Q_INVOKABLE void setLaunchAtLogin(bool value);

 signals:
  void changed();

 private:
  explicit AppShell(ShellServices services);

  core::OptionalText url() const { return services_.coordinatorUrl.toStdString(); }
  void cancelHideTimer();
  // Qt's show and focus report no failure.
  void showAndFocus();
  // Lock or unlock, after every lock or unlock sent before it has been answered.
  core::Task<> sendCurtain(bool locked, std::optional<QString> peerName);
  // Stops hosting, once more when the first try fails; false (and the error
  // view shown) when both failed.
  core::Task<bool> stopHosting();
  core::Task<> rereadAfterStart();

  ShellServices services_;
  core::PrivacyScreenClient privacy_;
  core::LaunchAtLoginClient launchAtLoginClient_;
  bool mounted_ = false;

  HostPhase phase_ = HostPhase::loading;
  std::shared_ptr<TrayPort> tray_;
  std::shared_ptr<ApprovalPort> approval_;
  std::unique_ptr<core::Subscription> viewerSub_;
  std::shared_ptr<core::Timer> hideTimer_;
  std::optional<QString> errorText_;
  bool meshOnline_ = false;
  bool viewerConnected_ = false;
  std::optional<QString> peerName_;
  std::optional<QString> version_;
  core::Setting launchAtLogin_;
  core::Setting privacyScreen_;

  // Counts viewer connects and disconnects: a step started for one
  // connection does nothing once another event has arrived.
  std::uint64_t connectionGeneration_ = 0;
  core::Deferred<bool> curtainIdle_;
};

}  // namespace quillmere_host::app
