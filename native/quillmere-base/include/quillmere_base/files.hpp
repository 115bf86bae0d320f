#pragma once
// Files that hold what the user would not share: sign-in values, who is trusted.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere_base::files {

// Replaces `path` with `contents`: written to a temp file beside it that is
// created with mode 0600 (so the contents are never readable by others, not
// even for a moment), synced, then renamed over it, so a crash or a concurrent
// reader sees the old file or the new one, never a half-written one. Creates
// missing parent folders. None on success, else the system's description.
std::optional<std::string> replace_private(const std::filesystem::path& path, std::string_view contents);

}  // namespace quillmere_base::files
