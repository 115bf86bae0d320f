#pragma once
// "quillmere/app_info": the app's version for the UI's running view.
//
// Threads: main thread (the channel's handler).
#include <QString>

#include <optional>

#include "quillmere_channels/method_channel.hpp"

namespace quillmere_shell {

inline const QString kAppInfoChannel = QStringLiteral("quillmere/app_info");

// The version the executable was built with; either part may be missing.
struct BuildVersion {
  std::optional<QString> short_version;  // "1.4.2"
  std::optional<QString> build;          // "318"
};

BuildVersion this_build_version();

// "1.4.2 (318)"; a missing part reads "?".
QString version_text(const BuildVersion& version);

// Registers the handler on the host side of `channel`.
void register_app_info(quillmere_channels::MethodChannel& channel, BuildVersion version);

}  // namespace quillmere_shell
