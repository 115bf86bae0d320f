#pragma once
// Files and folders that hold what the user would not share: sign-in values,
// who is trusted, logs, sockets.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere_base::files {

// Replaces `path` with `contents`: written to a temp file beside it that is
// created with mode 0600 (so the contents are never readable by others, not
// even for a moment), synced, then renamed over it, so a crash or a concurrent
// reader sees the old file or the new one, never a half-written one. Creates
// missing parent folders. The folder is synced after the rename, so the new
// file is still there after a power cut. None on success, else the system's
// description.
std::optional<std::string> replace_private(const std::filesystem::path& path, std::string_view contents);

// Makes `folder` one that only this user can enter: missing folders on the
// way are created with mode 0700; `folder` itself must then be a real folder
// (not a symbolic link) owned by this user, and any group or other bits it
// has are taken away. None on success, else why not.
std::optional<std::string> make_private_folder(const std::filesystem::path& folder);

// Whether `folder` is a real folder (not a symbolic link) owned by this user
// that nobody else may enter: mode 0700 or stricter. Nothing is changed.
bool is_private_folder(const std::filesystem::path& folder);

}  // namespace quillmere_base::files
