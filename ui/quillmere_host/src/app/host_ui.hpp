#pragma once
// The UI library's entry: binds the native library, registers the licence
// notices, and builds the view tree (the app shell and its screens) in a
// QQuickWidget that fills the executable's window. `create_host_ui` is the
// executable's UI factory: it applies the window options before the window
// is first shown and returns no widget when the native library cannot be
// bound, so the executable exits without a window.
//
// Threads: the UI's event loop only.
#include <QObject>
#include <QQuickWidget>
#include <QUrl>
#include <QVariantList>

#include <functional>
#include <memory>

#include "app/app_shell.hpp"
#include "core/host_frame.hpp"
#include "features/auth/login.hpp"
#include "features/permissions/permissions.hpp"
#include "features/running/running_view.hpp"
#include "features/session/approval.hpp"
#include "features/tray/tray.hpp"

namespace quillmere_host::app {

// The legal links of the running view and the licence page.
class LegalModel : public QObject {
  Q_OBJECT
 public:
  using OpenUrl = std::function<core::Task<>(QUrl)>;
  explicit LegalModel(OpenUrl openUrl) : openUrl_(std::move(openUrl)) {}
  Q_INVOKABLE void openPrivacyPolicy();
  Q_INVOKABLE void openTerms();
  // Registers the native library's notices (again: harmless) and opens the page.
  Q_INVOKABLE void showLicences();
  // [{packages: "a, b", text: "..."}], the page's entries.
  Q_INVOKABLE QVariantList entries() const;

 signals:
  void showRequested();

 private:
  OpenUrl openUrl_;
};

struct HostUiServices {
  core::HostApi& api;
  quillmere_channels::Messenger& messenger;
  core::HostWindow& window;
  core::Timers& timers;
  QString coordinatorUrl;
  LegalModel::OpenUrl openUrl;
  std::function<void(int)> exit;  // the tray's quit
};

// Everything the view tree binds to; owned by the QQuickWidget that shows it.
class HostUi : public QObject {
 public:
  HostUi(HostUiServices services, QQuickWidget& view);
  ~HostUi() override;

  AppShell& shell() { return *shell_; }
  features::ApprovalPrompt& approvalPrompt() { return prompt_; }
  features::TrayIconHost& trayHost() { return trayHost_; }
  features::PairDialog& pairDialog() { return *pairDialog_; }
  features::LoginModel& login() { return *login_; }
  // The tray controller the shell made; none before hosting started.
  std::shared_ptr<features::TrayController> tray() const { return tray_.lock(); }

 private:
  core::Task<> quitWithoutTray();

  HostUiServices services_;
  features::ApprovalPrompt prompt_;
  features::TrayIconHost trayHost_;
  std::weak_ptr<features::TrayController> tray_;
  core::HostFrameModel frame_;
  LegalModel legal_;
  std::shared_ptr<AppShell> shell_;
  std::unique_ptr<features::RunningViewModel> running_;
  std::shared_ptr<features::PairDialog> pairDialog_;
  std::shared_ptr<features::LoginModel> login_;
  std::shared_ptr<features::PermissionsModel> permissions_;
};

// Sets up the QML engine of `view` (kit types and import paths).
void prepare_view(QQuickWidget& view);

// The executable's UI factory.
QWidget* create_host_ui(quillmere_channels::Messenger& messenger, QWidget* parent);

}  // namespace quillmere_host::app
