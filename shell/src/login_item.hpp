#pragma once
// The app's login item: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/quillmere-host.desktop, that desktop sessions run
// at login.
//
// Threads: main thread.
#include <QString>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

namespace quillmere_shell {

enum class LoginItemStatus { NotRegistered, Enabled, RequiresApproval, NotFound, Unknown };

// "notRegistered", "enabled", "requiresApproval", "notFound", "unknown".
QString status_word(LoginItemStatus status);

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual LoginItemStatus status() = 0;
  // Failures carry a description for the user.
  virtual std::expected<void, QString> register_item() = 0;
  virtual std::expected<void, QString> unregister_item() = 0;
};

// An autostart entry at `entry` (none when there is no config folder: status
// "notFound", and registering fails) that runs `executable`.
std::unique_ptr<LoginItem> make_autostart_item(std::optional<std::filesystem::path> entry,
                                               std::filesystem::path executable);

// This user's autostart entry, or none with HOME unset.
std::optional<std::filesystem::path> default_autostart_entry();

// The Exec value that runs `executable` with no arguments, quoted and escaped
// as desktop entries require.
QString desktop_exec_value(const QString& executable);

}  // namespace quillmere_shell
