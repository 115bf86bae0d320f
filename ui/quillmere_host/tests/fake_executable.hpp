#pragma once
// The executable's side of the settings channels, scripted: each setting is
// on, off or absent (no handler), "isEnabled" of the privacy screen can be
// held back, and every call goes into the shared log.
#include <QVariantMap>

#include <optional>
#include <vector>

#include "app_fakes.hpp"
#include "quillmere_channels/method_channel.hpp"

namespace quillmere_host::testing {

namespace ch = quillmere_channels;

class FakeExecutable {
 public:
  FakeExecutable(ch::Messenger& messenger, Log& log) : messenger_(messenger), log_(log) {}

  std::optional<bool> privacyScreen;  // none: no handler
  std::optional<bool> launchAtLogin;
  std::optional<ch::MethodError> launchAtLoginRefusal;  // "setEnabled" answers this error
  bool holdPrivacyReads = false;
  std::vector<ch::MethodResult> heldReads;

  void serve() {
    if (privacyScreen) {
      messenger_.set_handler(ch::Side::Host, QStringLiteral("quillmere/privacy_screen"),
                             [this](const ch::MethodCall& call, ch::MethodResult result) { privacy(call, std::move(result)); });
    }
    if (launchAtLogin) {
      messenger_.set_handler(ch::Side::Host, QStringLiteral("quillmere/launch_at_login"),
                             [this](const ch::MethodCall& call, ch::MethodResult result) { login(call, std::move(result)); });
    }
  }

  // Answers the held "isEnabled" reads with the current setting.
  void answerHeldReads() {
    for (auto& result : heldReads) result.success(privacyScreen.value_or(false));
    heldReads.clear();
  }

  // The executable asks the UI to end the session after a local unlock.
  void requestLocalUnlock() {
    messenger_.invoke(ch::Side::Host, QStringLiteral("quillmere/privacy_screen"),
                      {QStringLiteral("onLocalUnlockRequested"), {}});
  }

 private:
  void privacy(const ch::MethodCall& call, ch::MethodResult result) {
    const auto arguments = call.arguments.toMap();
    if (call.method == QStringLiteral("isEnabled")) {
      if (holdPrivacyReads) {
        heldReads.push_back(std::move(result));
        return;
      }
      result.success(*privacyScreen);
    } else if (call.method == QStringLiteral("setEnabled")) {
      privacyScreen = arguments.value(QStringLiteral("enabled")).toBool();
      log_.add(std::string("privacy.setEnabled(") + (*privacyScreen ? "true" : "false") + ")");
      result.success(*privacyScreen);
    } else if (call.method == QStringLiteral("setLocked")) {
      std::string entry = "privacy.setLocked(";
      entry += arguments.value(QStringLiteral("locked")).toBool() ? "true" : "false";
      if (arguments.contains(QStringLiteral("peerName"))) {
        entry += "," + arguments.value(QStringLiteral("peerName")).toString().toStdString();
      }
      log_.add(entry + ")");
      result.success();
    }
  }

  void login(const ch::MethodCall& call, ch::MethodResult result) {
    if (call.method == QStringLiteral("isEnabled")) {
      log_.add("login.isEnabled");
      result.success(*launchAtLogin);
    } else if (call.method == QStringLiteral("setEnabled")) {
      const bool wanted = call.arguments.toMap().value(QStringLiteral("enabled")).toBool();
      log_.add(std::string("login.setEnabled(") + (wanted ? "true" : "false") + ")");
      if (launchAtLoginRefusal) {
        result.error(launchAtLoginRefusal->code, launchAtLoginRefusal->message);
        return;
      }
      launchAtLogin = wanted;
      result.success(wanted);
    } else if (call.method == QStringLiteral("openSystemSettings")) {
      log_.add("login.openSystemSettings");
      result.success();
    }
  }

  ch::Messenger& messenger_;
  Log& log_;
};

}  // namespace quillmere_host::testing
