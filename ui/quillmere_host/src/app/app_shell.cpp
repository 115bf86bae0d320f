/*
 * Moves AppShell through its phases by a chain of coroutines. start reads the version and both
 * settings and runs bootstrap. bootstrap checks the sign-in and goes on to startHost, which checks
 * permissions and goes on to launchBackgroundHost. signedIn and permissionsGranted re-enter this
 * chain from the views. Viewer events come through the subscription made in launchBackgroundHost
 * and run onViewerConnectionChanged. Its lock, unlock and hide steps are put in order by
 * sendCurtain and cut off by connectionGeneration_. Callbacks stored in other objects capture a
 * weak_ptr.
 */
#include "app/app_shell.hpp"

#include "core/debug_log.hpp"

namespace quillmere_host::app {

using core::debug_line;
using core::failure_text;
using core::Task;

namespace {
// Delay before the window hides after a connect when the privacy screen is off.
constexpr core::milliseconds kHideAfterConnect{1500};
// Delay before the mesh state is read a second time after the running phase is shown.
constexpr core::milliseconds kRereadAfterStart{2000};

std::optional<QString> text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return QString::fromStdString(*value);
}
}  // namespace

QString phase_name(HostPhase phase) {
  switch (phase) {
    case HostPhase::loading:
      return QStringLiteral("loading");
    case HostPhase::login:
      return QStringLiteral("login");
    case HostPhase::permissions:
      return QStringLiteral("permissions");
    case HostPhase::running:
      return QStringLiteral("running");
    case HostPhase::error:
      return QStringLiteral("error");
  }
  return {};
}

// A plain substring test: "request failed (401)" is true, while "401" without parentheses is
// false.
bool isUnauthorizedError(const QString& text) { return text.contains(QStringLiteral("(401)")); }

// The constructor is private, so std::make_shared cannot reach it. Every shell is therefore owned
// by a shared_ptr, which shared_from_this needs.
std::shared_ptr<AppShell> AppShell::create(ShellServices services) {
  return std::shared_ptr<AppShell>(new AppShell(std::move(services)));
}

AppShell::AppShell(ShellServices services)
    : services_(std::move(services)), privacy_(services_.messenger), launchAtLoginClient_(services_.messenger) {
  // Resolved at once, so the first sendCurtain finds no step ahead of it.
  curtainIdle_.resolve(true);
}

AppShell::~AppShell() = default;

void AppShell::start() {
  mounted_ = true;
  auto self = shared_from_this();
  // The shell is a parameter of the coroutine rather than a capture, so the coroutine frame holds
  // it after the lambda object is gone.
  core::detach([](std::shared_ptr<AppShell> shell) -> Task<> {
    const auto version = co_await core::appVersion(shell->services_.messenger);
    if (version && *version && shell->mounted_) {
      shell->version_ = **version;
      emit shell->changed();
    }
  }(self));
  core::detach(refreshLaunchAtLogin());
  core::detach(refreshPrivacyScreen());
  std::weak_ptr<AppShell> weak = self;
  // A weak_ptr, because privacy_ is the shell's own member: a strong pointer stored in its handler
  // would keep the shell alive through itself.
  privacy_.setLocalUnlockHandler([weak] {
    if (auto shell = weak.lock()) core::detach(shell->handleLocalUnlock());
  });
  core::detach(bootstrap());
}

void AppShell::dispose() {
  // Cleared first, so coroutines still waiting skip their state changes when they resume.
  mounted_ = false;
  privacy_.setLocalUnlockHandler({});
  cancelHideTimer();
  if (viewerSub_) viewerSub_->cancel();
  viewerSub_.reset();
  if (approval_) approval_->dispose();
  approval_.reset();
  if (tray_) tray_->dispose();
  tray_.reset();
}

Task<> AppShell::bootstrap() {
  auto self = shared_from_this();
  const auto loggedIn = services_.api.isLoggedIn(url());
  if (!mounted_) co_return;
  // A failing check leaves the phase as it is.
  if (!loggedIn) {
    debug_line(QStringLiteral("Quillmere sign-in check failed: ") + failure_text(loggedIn.error()));
    co_return;
  }
  if (*loggedIn) {
    co_await startHost();
  } else {
    phase_ = HostPhase::login;
    emit changed();
  }
}

Task<> AppShell::startHost() {
  auto self = shared_from_this();
  const auto missing = needsPermissions();
  // A failing check leaves the phase as it is.
  if (!missing) {
    debug_line(QStringLiteral("Quillmere permission check failed: ") + failure_text(missing.error()));
    co_return;
  }
  if (*missing) {
    if (mounted_) {
      phase_ = HostPhase::permissions;
      emit changed();
    }
    co_return;
  }
  co_await launchBackgroundHost();
}

core::Outcome<bool> AppShell::needsPermissions() {
  const auto status = services_.api.checkPermissions();
  if (!status) return std::unexpected(status.error());
  // True when either screen recording or accessibility is not granted.
  return !status->screen_recording || !status->accessibility;
}

Task<> AppShell::launchBackgroundHost() {
  auto self = shared_from_this();
  const auto deviceName = services_.api.suggestedDeviceName();
  if (!deviceName) {
    debug_line(QStringLiteral("Quillmere device name failed: ") + failure_text(deviceName.error()));
    co_return;
  }
  std::optional<QString> failure;
  // The host session starts only after the mesh has started; whichever of the two fails first
  // gives the text shown.
  const auto mesh = co_await services_.api.startMeshBackground(url(), *deviceName);
  if (!mesh) {
    failure = failure_text(mesh.error());
  } else {
    const auto session = co_await services_.api.startHostSession();
    if (!session) failure = failure_text(session.error());
  }
  if (failure) {
    debug_line(QStringLiteral("Quillmere host start failed: ") + *failure);
    // A 401 signs out, which shows the sign-in view. The window is then raised so the user sees
    // that view even if it was hidden.
    if (isUnauthorizedError(*failure)) {
      co_await logoutAndRetry();
      services_.window.show();
      services_.window.focus();
    } else if (mounted_) {
      errorText_ = *failure;
      phase_ = HostPhase::error;
      emit changed();
    }
    co_return;
  }

  if (!tray_) {
    std::weak_ptr<AppShell> weak = self;
    tray_ = services_.makeTray(TrayCallbacks{
        [weak](bool value) {
          auto shell = weak.lock();
          if (!shell || !shell->mounted_) return;
          shell->launchAtLogin_ = value;
          emit shell->changed();
        },
        [weak](bool value) {
          auto shell = weak.lock();
          if (!shell || !shell->mounted_) return;
          shell->privacyScreen_ = value;
          emit shell->changed();
        }});
    // The local copy keeps the tray alive across the await, even if dispose resets tray_ in the
    // meantime.
    auto tray = tray_;
    const auto started = co_await tray->init();
    if (!started) debug_line(QStringLiteral("Quillmere tray init failed: ") + started.error());
  } else {
    auto tray = tray_;
    // A later launch, as after a local unlock, keeps the tray and only refreshes its menu.
    co_await tray->updateMenu();
  }

  if (!approval_) approval_ = services_.makeApproval();
  approval_->startListening();

  if (!viewerSub_) {
    std::weak_ptr<AppShell> weak = self;
    viewerSub_ = services_.api.viewerConnectionStream(
        {[weak](const qb::ViewerConnectionEventDto& event) {
           if (auto shell = weak.lock()) core::detach(shell->onViewerConnectionChanged(event));
         },
         [](const core::BridgeFailure& error) {
           debug_line(QStringLiteral("viewer connection stream error: ") + failure_text(error));
         }});
  }

  if (mounted_) {
    // A failed read counts as offline and not connected.
    meshOnline_ = services_.api.isMeshOnline().value_or(false);
    viewerConnected_ = services_.api.isViewerConnected().value_or(false);
    phase_ = HostPhase::running;
    emit changed();
    core::detach(rereadAfterStart());
  }
}

Task<> AppShell::rereadAfterStart() {
  auto self = shared_from_this();
  co_await services_.timers.sleep(kRereadAfterStart);
  // Does nothing if the shell was disposed or left the running phase during the 2 s.
  if (!mounted_ || phase_ != HostPhase::running) co_return;
  meshOnline_ = services_.api.isMeshOnline().value_or(false);
  emit changed();
  if (auto tray = tray_) co_await tray->updateMenu();
}

Task<bool> AppShell::stopHosting() {
  auto self = shared_from_this();
  auto stopped = co_await services_.api.stopHostSession();
  if (!stopped) {
    debug_line(QStringLiteral("Quillmere host stop failed: ") + failure_text(stopped.error()));
    stopped = co_await services_.api.stopHostSession();
  }
  if (stopped) co_return true;
  const QString failure = failure_text(stopped.error());
  debug_line(QStringLiteral("Quillmere host stop failed: ") + failure);
  if (mounted_) {
    errorText_ = failure;
    phase_ = HostPhase::error;
    emit changed();
  }
  showAndFocus();
  co_return false;
}

Task<> AppShell::logoutAndRetry() {
  auto self = shared_from_this();
  // Ends any lock step still waiting on the current viewer before the unlock is queued.
  ++connectionGeneration_;
  co_await sendCurtain(false, std::nullopt);
  // A failing sign-out changes nothing here: the stored sign-in is gone or unusable either way.
  (void)co_await services_.api.logout(url());
  // When both stops fail, stopHosting has already shown the error view, and the tray, approval and
  // subscription are kept.
  if (!co_await stopHosting()) co_return;
  cancelHideTimer();
  if (viewerSub_) viewerSub_->cancel();
  viewerSub_.reset();
  if (approval_) approval_->dispose();
  approval_.reset();
  if (tray_) tray_->dispose();
  tray_.reset();
  if (mounted_) {
    errorText_.reset();
    viewerConnected_ = false;
    peerName_.reset();
    phase_ = HostPhase::login;
    emit changed();
  }
}

Task<> AppShell::onViewerConnectionChanged(qb::ViewerConnectionEventDto event) {
  auto self = shared_from_this();
  if (!mounted_) co_return;
  // Only a change acts: a repeated connected or disconnected event just updates the peer name and
  // the tray.
  const bool wasConnected = viewerConnected_;
  viewerConnected_ = event.connected;
  peerName_ = text(event.peer_name);
  emit changed();
  if (tray_) core::detach(tray_->updateMenu());

  if (event.connected && !wasConnected) {
    const auto generation = ++connectionGeneration_;
    cancelHideTimer();
    // Uses the cached setting when it is known, and otherwise asks the privacy screen client.
    core::Setting enabled = privacyScreen_;
    if (!enabled) enabled = co_await privacy_.isEnabled();
    // For example, a connect takes generation 1 and waits on isEnabled. A disconnect then raises
    // it to 2 and queues the unlock. When the connect step resumes it sees 1 ≠ 2, so it neither
    // locks nor hides.
    if (!mounted_ || generation != connectionGeneration_) co_return;
    if (enabled.value_or(false)) {
      co_await sendCurtain(true, peerName_);
      // The viewer may have left while the lock was on its way; the unlock is queued behind it.
      if (generation != connectionGeneration_) co_return;
      services_.window.hide();
    } else {
      std::weak_ptr<AppShell> weak = self;
      // Without a lock, the window hides after 1.5 s, and only if the viewer is still connected by
      // then.
      hideTimer_ = services_.timers.once(kHideAfterConnect, [weak] {
        auto shell = weak.lock();
        if (!shell) return;
        shell->hideTimer_.reset();
        if (shell->mounted_ && shell->viewerConnected_) shell->services_.window.hide();
      });
    }
  } else if (!event.connected && wasConnected) {
    // Cuts off any connect step still in progress, then sends the unlock behind any queued lock
    // and brings the window back.
    ++connectionGeneration_;
    cancelHideTimer();
    co_await sendCurtain(false, std::nullopt);
    showAndFocus();
  }
}

Task<> AppShell::handleLocalUnlock() {
  auto self = shared_from_this();
  if (!mounted_) co_return;
  ++connectionGeneration_;
  cancelHideTimer();
  co_await sendCurtain(false, std::nullopt);
  // Hosting restarts as a new session: stop, clear the viewer, launch again. A failed stop leaves
  // the error view in place.
  if (!co_await stopHosting()) co_return;
  if (!mounted_) co_return;
  viewerConnected_ = false;
  peerName_.reset();
  emit changed();
  co_await launchBackgroundHost();
  showAndFocus();
}

std::optional<qb::HostStatusDto> AppShell::hostStatus() {
  auto status = services_.api.hostStatus(url());
  if (!status) return std::nullopt;
  return *status;
}

Task<> AppShell::togglePrivacyScreen(bool value) {
  auto self = shared_from_this();
  const auto answer = co_await privacy_.setEnabled(value);
  if (!answer) {
    debug_line(QStringLiteral("Privacy screen toggle failed: ") + answer.error());
    // The real value is read back so the view does not show a setting that was never applied.
    co_await refreshPrivacyScreen();
    co_return;
  }
  if (mounted_) {
    // A successful answer without a value keeps the requested one.
    privacyScreen_ = answer->value_or(value);
    emit changed();
  }
  if (auto tray = tray_) co_await tray->updateMenu();
}

Task<> AppShell::toggleLaunchAtLogin(bool value) {
  auto self = shared_from_this();
  const auto answer = co_await launchAtLoginClient_.setEnabled(value);
  if (!answer) {
    debug_line(QStringLiteral("Launch at login toggle failed: ") + answer.error());
    // On failure the system settings are opened so the user can change the setting there, and the
    // value is then read back.
    co_await launchAtLoginClient_.openSystemSettings();
    co_await refreshLaunchAtLogin();
    co_return;
  }
  if (mounted_) {
    launchAtLogin_ = answer->value_or(value);
    emit changed();
  }
  if (auto tray = tray_) co_await tray->updateMenu();
}

Task<> AppShell::refreshPrivacyScreen() {
  auto self = shared_from_this();
  const auto value = co_await privacy_.isEnabled();
  if (!mounted_) co_return;
  // An empty (unknown) value is stored as it is; privacyScreenValue then gives an invalid
  // QVariant.
  privacyScreen_ = value;
  emit changed();
}

Task<> AppShell::refreshLaunchAtLogin() {
  auto self = shared_from_this();
  const auto value = co_await launchAtLoginClient_.isEnabled();
  if (!mounted_) co_return;
  launchAtLogin_ = value;
  emit changed();
}

void AppShell::signedIn() {
  phase_ = HostPhase::loading;
  emit changed();
  core::detach(startHost());
}

void AppShell::permissionsGranted() {
  phase_ = HostPhase::loading;
  emit changed();
  // Permissions were just granted, so both the sign-in and permission checks are skipped.
  core::detach(launchBackgroundHost());
}

void AppShell::relogin() { core::detach(logoutAndRetry()); }

void AppShell::refresh() {
  // Synchronous reads; a failed read counts as false.
  meshOnline_ = services_.api.isMeshOnline().value_or(false);
  viewerConnected_ = services_.api.isViewerConnected().value_or(false);
  emit changed();
  core::detach(refreshLaunchAtLogin());
  core::detach(refreshPrivacyScreen());
  if (tray_) core::detach(tray_->updateMenu());
}

void AppShell::hideWindow() { services_.window.hide(); }

void AppShell::setPrivacyScreen(bool value) { core::detach(togglePrivacyScreen(value)); }

void AppShell::setLaunchAtLogin(bool value) { core::detach(toggleLaunchAtLogin(value)); }

void AppShell::cancelHideTimer() {
  if (hideTimer_) hideTimer_->cancel();
  hideTimer_.reset();
}

void AppShell::showAndFocus() {
  services_.window.show();
  services_.window.focus();
}

Task<> AppShell::sendCurtain(bool locked, std::optional<QString> peerName) {
  auto self = shared_from_this();
  // Each call stores its own Deferred and waits on the previous one, so locks and unlocks go out
  // in call order. A lock followed at once by an unlock sends the unlock only after the lock has
  // been answered.
  const auto previous = curtainIdle_;
  const core::Deferred<bool> mine;
  curtainIdle_ = mine;
  co_await previous;
  co_await privacy_.setLocked(locked, std::move(peerName));
  mine.resolve(true);
}

}  // namespace quillmere_host::app
