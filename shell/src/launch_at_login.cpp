/*
 * Carries the login-item choice between the UI's channel, the LoginItem and the settings. The
 * user's explicit choice and a first automatic registration both set the same settings flag. Once
 * that flag is set, the automatic path never registers again, so a user who turned the item off
 * keeps it off.
 */
#include "launch_at_login.hpp"

#include <QDir>

namespace quillmere_shell {

using quillmere_channels::MethodCall;
using quillmere_channels::MethodResult;

std::expected<bool, QString> set_login_item_enabled(bool enabled, LoginItem& item, Settings& settings) {
  // Set and synced before any change, so the choice counts as the user's even when registering
  // then fails.
  settings.set_value(kLoginItemAutoRegisteredKey, true);
  settings.sync();
  const LoginItemStatus status = item.status();
  // A default-constructed expected holds success, so a call that needs no change (already enabled,
  // or already off) counts as done.
  std::expected<void, QString> done;
  if (enabled) {
    if (status != LoginItemStatus::Enabled) done = item.register_item();
  } else if (status == LoginItemStatus::Enabled || status == LoginItemStatus::RequiresApproval) {
    done = item.unregister_item();
  }
  if (!done) return std::unexpected(done.error());
  // Reads the status back instead of trusting the request: a registration that succeeded but still
  // does not read as enabled answers false.
  return item.status() == LoginItemStatus::Enabled;
}

void register_launch_at_login(quillmere_channels::MethodChannel& channel, LoginItem& item, Settings& settings,
                              UrlOpener open_url, std::filesystem::path autostart_folder) {
  channel.set_method_call_handler([&item, &settings, open_url = std::move(open_url),
                                   folder = std::move(autostart_folder)](const MethodCall& call, MethodResult result) {
    if (call.method == QLatin1String("isEnabled")) {
      result.success(item.status() == LoginItemStatus::Enabled);
    } else if (call.method == QLatin1String("status")) {
      result.success(status_word(item.status()));
    } else if (call.method == QLatin1String("setEnabled")) {
      const QVariant enabled = call.arguments.toMap().value(QStringLiteral("enabled"));
      // Only a real bool is accepted; a missing key or a number gives bad_args instead of being
      // converted.
      if (enabled.typeId() != QMetaType::Bool) {
        result.error(QStringLiteral("bad_args"), QStringLiteral("enabled bool required"));
        return;
      }
      auto answer = set_login_item_enabled(enabled.toBool(), item, settings);
      if (answer) {
        result.success(*answer);
      } else {
        result.error(QStringLiteral("launch_at_login"), answer.error());
      }
    } else if (call.method == QLatin1String("openSystemSettings")) {
      const QString dir = QString::fromStdString(folder.string());
      QDir().mkpath(dir);
      open_url(QUrl::fromLocalFile(dir));
      result.success();
    } else {
      result.not_implemented();
    }
  });
}

bool is_unregistrable_location(const std::filesystem::path& executable) {
  const std::string text = executable.string();
  if (text.starts_with("/media/") || text.starts_with("/run/media/")) return true;
  std::error_code ec;
  // Walks from the executable's folder up to the root. A relative path such as "bin/host" ends at
  // an empty parent instead, and a folder that cannot be checked counts as not holding the file.
  for (auto dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return true;
    if (dir == dir.root_path()) break;
  }
  return false;
}

void auto_register_login_item_if_needed(const std::filesystem::path& executable, LoginItem& item,
                                        Settings& settings, const SystemLog& log) {
  if (is_unregistrable_location(executable)) return;
  if (item.status() == LoginItemStatus::Enabled) {
    settings.set_value(kLoginItemAutoRegisteredKey, true);
    settings.sync();
    return;
  }
  if (settings.value(kLoginItemAutoRegisteredKey).toBool()) return;
  auto done = item.register_item();
  if (done) {
    settings.set_value(kLoginItemAutoRegisteredKey, true);
    settings.sync();
    log(QStringLiteral("Registered as macOS Login Item (SMAppService.mainApp)"));
  } else {
    log(QStringLiteral("Auto-register Login Item failed: ") + done.error());
  }
}

}  // namespace quillmere_shell
