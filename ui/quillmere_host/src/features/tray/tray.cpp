/*
 * Builds the tray icon's menu and tooltip from the host's status and carries out the menu's
 * actions. tray_menu describes the menu as plain TrayEntry values. updateMenu reads the status and
 * both settings, clears the shared menu and turns each entry into a QAction, wired back to
 * itemClicked through a weak pointer. init runs first: it hooks icon clicks and reads the version
 * before the first menu. Each toggle and each left click end in updateMenu, and quit goes through
 * quitApp.
 */
#include "features/tray/tray.hpp"

#include <QAction>
#include <QPainter>
#include <QPainterPath>

#include "core/debug_log.hpp"

namespace quillmere_host::features {

using core::Task;

QString tray_status_text(const qb::HostStatusDto& status) {
  // A connected viewer with an empty peer name falls through to the text without a name.
  if (status.viewer_connected && status.peer_name && !status.peer_name->empty()) {
    return QStringLiteral("원격 연결됨 (") + QString::fromStdString(*status.peer_name) + QStringLiteral(")");
  }
  if (status.viewer_connected) return QStringLiteral("원격 연결됨");
  if (status.mesh_online) return QStringLiteral("온라인 · 연결 대기 중");
  return QStringLiteral("오프라인");
}

std::vector<TrayEntry> tray_menu(const qb::HostStatusDto& status, const std::optional<QString>& version,
                                 core::Setting launchAtLogin, core::Setting privacyScreen) {
  using Kind = TrayEntry::Kind;
  const QString none = QStringLiteral("—");
  // The five info lines and the separator are always present. A missing email or version shows the
  // dash.
  std::vector<TrayEntry> entries = {
      {{}, status.host_running ? QStringLiteral("호스트 실행 중") : QStringLiteral("호스트 중지됨"), Kind::Info},
      {{}, QStringLiteral("상태: ") + tray_status_text(status), Kind::Info},
      {{}, QStringLiteral("계정: ") + (status.account_email ? QString::fromStdString(*status.account_email) : none),
       Kind::Info},
      {{}, QStringLiteral("기기: ") + QString::fromStdString(status.device_name), Kind::Info},
      {{}, QStringLiteral("버전: ") + version.value_or(none), Kind::Info},
      {{}, {}, Kind::Separator},
  };
  // An unknown setting leaves its entry out rather than showing it unchecked.
  if (launchAtLogin) {
    entries.push_back({QStringLiteral("launch_at_login"), QStringLiteral("로그인 시 자동 실행"), Kind::Checkbox,
                       *launchAtLogin});
  }
  if (privacyScreen) {
    entries.push_back({QStringLiteral("privacy_screen"), QStringLiteral("원격 연결 시 화면 잠금"), Kind::Checkbox,
                       *privacyScreen});
  }
  entries.push_back({QStringLiteral("show"), QStringLiteral("창 표시"), Kind::Action});
  entries.push_back({QStringLiteral("quit"), QStringLiteral("종료"), Kind::Action});
  return entries;
}

// For "A&B" the text becomes "A&&B", so the menu item shows "A&B" with no mnemonic.
QString tray_menu_text(const QString& text) {
  // "&" marks a keyboard mnemonic in a menu; "&&" is the character itself.
  return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString tray_tooltip(const qb::HostStatusDto& status) {
  // A tooltip that looks like markup is drawn as markup: escaped, and marked
  // as markup, it shows the viewer's name as the text it is.
  const QString text = QStringLiteral("Quillmere Host — ") + tray_status_text(status);
  // <qt> forces markup, and escaping turns a name like "<b>" into "&lt;b&gt;", so it is shown
  // literally.
  return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

QIcon tray_icon() {
  // The pixmap is 64 px and starts transparent. The crescent is a gold disc with an offset circle
  // cut away, so the dark disc shows through the bite.
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1A, 0x1D, 0x45));
  p.drawEllipse(QRectF(2, 2, 60, 60));
  QPainterPath disc;
  disc.addEllipse(QPointF(30, 33), 20, 20);
  QPainterPath bite;
  bite.addEllipse(QPointF(40, 25), 17, 17);
  p.setBrush(QColor(0xD4, 0xAF, 0x5F));
  p.drawPath(disc.subtracted(bite));
  return QIcon(pixmap);
}

// menu_ is declared before icon_, so it is destroyed after the icon that refers to it as its
// context menu.
TrayIconHost::TrayIconHost() { icon_.setContextMenu(&menu_); }

TrayController::TrayController(Services services, app::TrayCallbacks callbacks)
    : services_(std::move(services)),
      callbacks_(std::move(callbacks)),
      privacy_(services_.messenger),
      launchAtLoginClient_(services_.messenger) {}

Task<std::expected<void, QString>> TrayController::init() {
  auto self = shared_from_this();
  // The hook is connected before the first await, so dispose can disconnect it even while init is
  // still suspended.
  listener_ = connect(&services_.host.icon(), &QSystemTrayIcon::activated, this, &TrayController::activated);
  const auto version = co_await core::appVersion(services_.messenger);
  if (!version) co_return std::unexpected(version.error());
  // If dispose ran during the wait, init reports success but does not touch the icon.
  if (disposed_) co_return std::expected<void, QString>{};
  version_ = *version;
  auto& icon = services_.host.icon();
  icon.setIcon(tray_icon());
  icon.show();
  co_await updateMenu();
  co_return std::expected<void, QString>{};
}

Task<> TrayController::updateMenu() {
  auto self = shared_from_this();
  const auto status = services_.api.hostStatus(services_.coordinatorUrl.toStdString());
  if (!status) co_return;  // the menu stays as it was
  launchAtLogin_ = co_await launchAtLoginClient_.isEnabled();
  privacyScreen_ = co_await privacy_.isEnabled();
  // This is checked after the last await, because dispose may run while either setting read is
  // suspended.
  if (disposed_) co_return;
  auto& menu = services_.host.menu();
  // The whole menu is rebuilt each time. clear drops the old actions together with their
  // connections.
  menu.clear();
  std::weak_ptr<TrayController> weak = self;
  for (const auto& entry : tray_menu(*status, version_, launchAtLogin_, privacyScreen_)) {
    if (entry.kind == TrayEntry::Kind::Separator) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(tray_menu_text(entry.text));
    // Info lines are disabled so they read as text; checkboxes and actions stay clickable.
    action->setEnabled(entry.kind != TrayEntry::Kind::Info);
    if (entry.kind == TrayEntry::Kind::Checkbox) {
      action->setCheckable(true);
      action->setChecked(entry.checked);
    }
    if (!entry.key.isEmpty()) {
      const QString key = entry.key;
      // The lambda captures a weak pointer and a copy of the key, so a click after the controller
      // is gone does nothing.
      connect(action, &QAction::triggered, this, [weak, key] {
        if (auto controller = weak.lock()) controller->itemClicked(key);
      });
    }
  }
  services_.host.icon().setToolTip(tray_tooltip(*status));
}

void TrayController::dispose() {
  disposed_ = true;
  disconnect(listener_);
  // The menu's actions answer no controller any more; a new controller rebuilds the menu.
  for (QAction* action : services_.host.menu().actions()) disconnect(action, nullptr, this, nullptr);
}

void TrayController::activated(QSystemTrayIcon::ActivationReason reason) {
  // The context menu pops up on its own for the other button.
  if (reason == QSystemTrayIcon::Trigger) core::detach(updateMenu());
}

void TrayController::itemClicked(const QString& key) {
  if (key == QStringLiteral("launch_at_login")) {
    core::detach(toggleLaunchAtLogin());
  } else if (key == QStringLiteral("privacy_screen")) {
    core::detach(togglePrivacyScreen());
  } else if (key == QStringLiteral("show")) {
    showMainWindow();
  } else if (key == QStringLiteral("quit")) {
    core::detach(quit());
  }
}

Task<> TrayController::toggleLaunchAtLogin() {
  auto self = shared_from_this();
  // An unknown setting counts as off, so the first toggle asks to turn it on.
  const bool wanted = !launchAtLogin_.value_or(false);
  const auto answer = co_await launchAtLoginClient_.setEnabled(wanted);
  if (answer) {
    launchAtLogin_ = answer->value_or(wanted);
    callbacks_.launchAtLoginChanged(*launchAtLogin_);
  } else {
    // On failure the system settings are opened and the setting is re-read. The callback fires
    // only if that read gives a value.
    co_await launchAtLoginClient_.openSystemSettings();
    launchAtLogin_ = co_await launchAtLoginClient_.isEnabled();
    if (launchAtLogin_) callbacks_.launchAtLoginChanged(*launchAtLogin_);
  }
  co_await updateMenu();
}

Task<> TrayController::togglePrivacyScreen() {
  auto self = shared_from_this();
  const bool wanted = !privacyScreen_.value_or(false);
  const auto answer = co_await privacy_.setEnabled(wanted);
  if (answer) {
    privacyScreen_ = answer->value_or(wanted);
    callbacks_.privacyScreenChanged(*privacyScreen_);
  } else {
    privacyScreen_ = co_await privacy_.isEnabled();
    if (privacyScreen_) callbacks_.privacyScreenChanged(*privacyScreen_);
  }
  co_await updateMenu();
}

void TrayController::showMainWindow() {
  services_.window.show();
  services_.window.focus();
}

namespace {
// Hands the stop's outcome to `settled`; quitting may have stopped waiting for it.
Task<> stop_into(core::HostApi& api, core::Deferred<std::optional<core::Outcome<qb::Unit>>> settled) {
  settled.resolve(co_await api.stopHostSession());
}
}  // namespace

Task<> quitApp(core::HostApi& api, core::PrivacyScreenClient& privacy, core::Timers& timers,
               std::function<void(int)> exit) {
  // A stop that never answers must not keep the app from quitting: after the
  // limit, the outcome is none.
  const core::Deferred<std::optional<core::Outcome<qb::Unit>>> settled;
  // The timer and the stop both resolve the same Deferred, and whichever comes first decides
  // stopped. None means the limit passed.
  const auto limit = timers.once(kQuitStopLimit, [settled] { settled.resolve(std::nullopt); });
  core::detach(stop_into(api, settled));
  const auto stopped = co_await settled;
  // Cancelling after the wait keeps the timer from firing once the stop has answered.
  limit->cancel();
  if (!stopped) {
    core::debug_line(
        QStringLiteral("Quillmere host stop on quit failed: no answer within %1 s").arg(kQuitStopLimit.count() / 1000));
  } else if (!*stopped) {
    core::debug_line(QStringLiteral("Quillmere host stop on quit failed: ") + core::failure_text(stopped->error()));
  }
  co_await privacy.setLocked(false);
  exit(0);
}

Task<> TrayController::quit() {
  auto self = shared_from_this();
  // After dispose the icon is left alone, but quitting still goes ahead.
  if (!disposed_) services_.host.icon().hide();
  co_await quitApp(services_.api, privacy_, services_.timers, services_.exit);
}

}  // namespace quillmere_host::features
