#pragma once
// "quillmere/launch_at_login" and the automatic registration of the login
// item at start.
//
// Threads: main thread.
#include <QString>

#include <expected>
#include <filesystem>

#include "login_item.hpp"
#include "quillmere_channels/method_channel.hpp"
#include "settings.hpp"
#include "system_log.hpp"
#include "url_opener.hpp"

namespace quillmere_shell {

inline const QString kLaunchAtLoginChannel = QStringLiteral("quillmere/launch_at_login");

// Marks the choice as the user's, registers or unregisters the item, and
// answers whether it is enabled afterwards.
std::expected<bool, QString> set_login_item_enabled(bool enabled, LoginItem& item, Settings& settings);

// Registers the handler on the host side of `channel`. "openSystemSettings"
// opens `autostart_folder` (made first when missing). The references must
// outlive the channel's handler.
void register_launch_at_login(quillmere_channels::MethodChannel& channel, LoginItem& item, Settings& settings,
                              UrlOpener open_url, std::filesystem::path autostart_folder);

// A run from the build tree (a CMakeCache.txt in a folder above) or from a
// removable disk (/media/, /run/media/) registers nothing on its own.
bool is_unregistrable_location(const std::filesystem::path& executable);

// Registers the login item once, unless the user has decided already.
void auto_register_login_item_if_needed(const std::filesystem::path& executable, LoginItem& item,
                                        Settings& settings, const SystemLog& log);

}  // namespace quillmere_shell
