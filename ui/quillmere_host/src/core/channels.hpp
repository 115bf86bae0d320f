#pragma once
// The UI's clients of the executable's method channels. Reads never fail: a
// missing handler or an error reads as "unknown" (none), and the views then
// leave out the matching switch. Writes pass real failures on, so the caller
// can re-read the value or open the system's settings.
//
// Threads: the UI's event loop only.
#include <QString>
#include <QVariant>

#include <expected>
#include <functional>
#include <optional>

#include "core/task.hpp"
#include "quillmere_channels/method_channel.hpp"

namespace quillmere_host::core {

// A setting read over a channel: on, off or unknown.
using Setting = std::optional<bool>;

// One call from the UI's end; the far end's answer.
Task<quillmere_channels::MethodReply> invoke(quillmere_channels::Messenger& messenger, QString channel,
                                             QString method, QVariant arguments = {});

// A channel error's text as the views show it.
QString error_text(const quillmere_channels::MethodError& error);

inline const QString kPrivacyScreenChannel = QStringLiteral("quillmere/privacy_screen");
inline const QString kLaunchAtLoginChannel = QStringLiteral("quillmere/launch_at_login");
inline const QString kAppInfoChannel = QStringLiteral("quillmere/app_info");
inline const QString kWebAuthChannel = QStringLiteral("quillmere/web_auth");
// The executable's request to quit (it was sent SIGTERM or SIGINT).
inline const QString kLifecycleChannel = QStringLiteral("quillmere/lifecycle");

// "onQuitRequested" from the executable runs `handler`; an empty one removes
// it, and the executable then quits without the UI.
void setQuitRequestHandler(quillmere_channels::Messenger& messenger, std::function<void()> handler);

class PrivacyScreenClient {
 public:
  explicit PrivacyScreenClient(quillmere_channels::Messenger& messenger) : messenger_(messenger) {}

  // The executable's effective setting; none when it does not answer.
  Task<Setting> isEnabled();
  // The setting after the change; none when the executable does not answer.
  Task<std::expected<Setting, QString>> setEnabled(bool enabled);
  // "peerName" is sent only when a name is given and it is not empty. A
  // missing handler and a channel error are ignored.
  Task<> setLocked(bool locked, std::optional<QString> peerName = std::nullopt);
  // "onLocalUnlockRequested" from the executable runs `handler`; an empty one removes it.
  void setLocalUnlockHandler(std::function<void()> handler);

 private:
  quillmere_channels::Messenger& messenger_;
};

class LaunchAtLoginClient {
 public:
  explicit LaunchAtLoginClient(quillmere_channels::Messenger& messenger) : messenger_(messenger) {}

  Task<Setting> isEnabled();
  Task<std::expected<Setting, QString>> setEnabled(bool enabled);
  // Opens where the user manages login items; never fails.
  Task<> openSystemSettings();

 private:
  quillmere_channels::Messenger& messenger_;
};

// "quillmere/app_info" "version": "<short version> (<build>)"; none without a handler.
Task<std::expected<std::optional<QString>, QString>> appVersion(quillmere_channels::Messenger& messenger);

// "quillmere/web_auth" "authenticate": the callback URL, none when the user
// cancelled; a missing handler and errors are failures.
Task<std::expected<std::optional<QString>, QString>> authenticateInBrowser(quillmere_channels::Messenger& messenger,
                                                                          QString url, QString callbackScheme);

}  // namespace quillmere_host::core
