/*
 * Drives the privacy lock. set_locked routes to lock or unlock on the object's thread, and lock
 * stores the viewer name, builds one curtain per screen through sync_curtains, then grabs the
 * shortcut, starts the wake watch, hides the pointer and dims. Every screen change goes through
 * screens_changed, which acts only while locked. The shortcut opens an OwnerAuthPrompt, whose
 * result returns through local_unlock_finished. Each change to the curtain or prompt windows is
 * followed by keep_on_top, so the keeper holds the current window ids.
 */
#include "privacy_screen.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include "quillmere_base/env.hpp"

namespace quillmere_shell {

using quillmere_channels::MethodCall;
using quillmere_channels::MethodResult;

PrivacyScreen::PrivacyScreen(Settings& settings, DisplayDimmer& dimmer, CursorHider& cursor,
                             std::shared_ptr<quillmere_capture::display_power::PowerBackend> power, SystemLog log)
    : settings_(settings),
      dimmer_(dimmer),
      cursor_(cursor),
      log_(std::move(log)),
      shortcut_([this] { request_local_unlock(); }, log_),
      wake_(std::move(power), [this] {
        if (locked_) dimmer_.dim();
      }) {
  // Screens present now are only watched. Screens added later also trigger a resync.
  for (QScreen* screen : QGuiApplication::screens()) watch(screen);
  connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
    watch(screen);
    screens_changed();
  });
  connect(qGuiApp, &QGuiApplication::screenRemoved, this, [this] { screens_changed(); });
  connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, [this] { screens_changed(); });
  // The app is going away: the displays must not stay dimmed and covered.
  connect(qGuiApp, &QCoreApplication::aboutToQuit, this, [this] { set_locked(false, std::nullopt); });
}

// The prompt deletes itself on close, so the QPointer is null once that has happened. Deleting a
// live prompt runs its destructor, which reports false to local_unlock_finished while this object
// is still intact.
PrivacyScreen::~PrivacyScreen() { delete prompt_.data(); }

bool PrivacyScreen::is_enabled() const {
  if (!quillmere_base::env::switch_on("QUILLMERE_PRIVACY_SCREEN")) return false;
  if (!settings_.contains(kPrivacyScreenEnabledKey)) return true;
  return settings_.value(kPrivacyScreenEnabledKey).toBool();
}

void PrivacyScreen::set_locked(bool locked, std::optional<QString> peer_name) {
  if (QThread::currentThread() != thread()) {
    // peer_name is captured by value, so the queued call keeps its own copy after the caller
    // returns.
    QMetaObject::invokeMethod(this, [this, locked, peer_name] { set_locked(locked, peer_name); }, Qt::QueuedConnection);
    return;
  }
  if (!locked || !is_enabled()) {
    unlock();
  } else {
    lock(std::move(peer_name));
  }
}

void PrivacyScreen::lock(std::optional<QString> peer_name) {
  // The name is stored before sync_curtains, so new and reused curtains show it. Locking again
  // while already locked reuses the existing curtains and only updates them.
  peer_name_ = std::move(peer_name);
  locked_ = true;
  sync_curtains();
  // A failed grab is logged and retried by the shortcut, which also reads the
  // keys another way meanwhile.
  shortcut_.grab();
  wake_.start();
  cursor_.hide();
  dimmer_.dim();
}

void PrivacyScreen::unlock() {
  locked_ = false;
  peer_name_.reset();
  cursor_.show();
  dimmer_.restore();
  wake_.stop();
  keeper_.stop();
  shortcut_.release();
  // Closing a pending prompt ends in its destructor reporting false, which clears
  // auth_in_progress_.
  if (prompt_) prompt_->close();
  // Each curtain is hidden before clear() destroys it.
  for (auto& curtain : curtains_) curtain->hide();
  curtains_.clear();
}

void PrivacyScreen::sync_curtains() {
  if (!locked_) return;
  const QList<QScreen*> screens = QGuiApplication::screens();
  // Curtains are paired with screens by index. For example, 3 curtains and 2 screens drop the last
  // curtain and re-cover the first two on the current screens, while 1 curtain and 2 screens
  // re-cover one and construct a second.
  while (curtains_.size() > static_cast<std::size_t>(screens.size())) {
    curtains_.back()->hide();
    curtains_.pop_back();
  }
  const QString name = peer_name_.value_or(QString());
  for (qsizetype i = 0; i < screens.size(); ++i) {
    if (static_cast<std::size_t>(i) < curtains_.size()) {
      curtains_[i]->set_peer_name(name);
      curtains_[i]->cover(screens[i]);
    } else {
      auto curtain = std::make_unique<PrivacyCurtainWindow>(screens[i]);
      curtain->set_peer_name(name);
      curtains_.push_back(std::move(curtain));
    }
  }
  for (auto& curtain : curtains_) curtain->show();
  raise_all();
  keep_on_top();
}

void PrivacyScreen::raise_all() {
  for (auto& curtain : curtains_) curtain->raise();
  // The prompt stays above the curtains.
  if (prompt_) prompt_->raise();
}

void PrivacyScreen::keep_on_top() {
  std::vector<xcb_window_t> curtains, ours;
  // winId() gives each curtain's native X window. The prompt's window goes in a separate list from
  // the curtains.
  for (auto& curtain : curtains_) curtains.push_back(static_cast<xcb_window_t>(curtain->winId()));
  if (prompt_) ours.push_back(static_cast<xcb_window_t>(prompt_->winId()));
  keeper_.watch(std::move(curtains), std::move(ours));
}

void PrivacyScreen::screens_changed() {
  if (!locked_) return;
  sync_curtains();
  // A new or resized display needs dimming again.
  dimmer_.dim();
}

void PrivacyScreen::watch(QScreen* screen) {
  connect(screen, &QScreen::geometryChanged, this, [this] { screens_changed(); });
}

void PrivacyScreen::attach(quillmere_channels::MethodChannel& channel) {
  notify_.emplace(channel);
  channel.set_method_call_handler([this](const MethodCall& call, MethodResult result) {
    const QVariantMap arguments = call.arguments.toMap();
    if (call.method == QLatin1String("isEnabled")) {
      result.success(is_enabled());
    } else if (call.method == QLatin1String("setEnabled")) {
      const QVariant enabled = arguments.value(QStringLiteral("enabled"));
      // Only a real bool is accepted, so a string "true" or a missing key gets bad_args and
      // nothing is stored.
      if (enabled.typeId() != QMetaType::Bool) {
        result.error(QStringLiteral("bad_args"), QStringLiteral("enabled bool required"));
        return;
      }
      settings_.set_value(kPrivacyScreenEnabledKey, enabled.toBool());
      settings_.sync();
      if (!enabled.toBool()) set_locked(false, std::nullopt);
      // The reply is is_enabled(), so it can be false even after storing true when the environment
      // switch is off.
      result.success(is_enabled());
    } else if (call.method == QLatin1String("isLocked")) {
      result.success(locked_);
    } else if (call.method == QLatin1String("setLocked")) {
      const QVariant locked = arguments.value(QStringLiteral("locked"));
      const QVariant name = arguments.value(QStringLiteral("peerName"));
      // A missing or non-bool "locked" unlocks. A non-string "peerName" means no name. The reply
      // is sent at once, even when the work is queued or a disabled screen turns locking into an
      // unlock.
      set_locked(locked.typeId() == QMetaType::Bool && locked.toBool(),
                 name.typeId() == QMetaType::QString ? std::optional(name.toString()) : std::nullopt);
      result.success();
    } else {
      result.not_implemented();
    }
  });
}

void PrivacyScreen::request_local_unlock() {
  // A second shortcut press while a prompt is up, or any press while unlocked, is ignored.
  if (!locked_ || auth_in_progress_) return;
  auth_in_progress_ = true;
  prompt_ = new OwnerAuthPrompt(QStringLiteral("Quillmere 원격 잠금 모드를 해제하고 연결을 종료합니다"), log_,
                                [this](bool ok) { local_unlock_finished(ok); });
  prompt_->show();
  // The keeper gets the prompt's window id along with the curtains'.
  keep_on_top();
}

void PrivacyScreen::local_unlock_finished(bool ok) {
  auth_in_progress_ = false;
  // A correct password after the remote side already unlocked does nothing more, so the far end
  // hears no extra request.
  if (!ok || !locked_) return;
  unlock();
  if (notify_) notify_->invoke_method(QStringLiteral("onLocalUnlockRequested"));
}

}  // namespace quillmere_shell
