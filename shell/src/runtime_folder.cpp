/*
 * Picks the folder for the executable's sockets. It uses the quillmere folder under
 * XDG_RUNTIME_DIR when that variable passes the checks below, and falls back to the state folder
 * otherwise.
 */
#include "runtime_folder.hpp"

#include "quillmere_base/env.hpp"
#include "quillmere_base/files.hpp"
#include "quillmere_base/paths.hpp"

namespace quillmere_shell {

std::optional<std::filesystem::path> private_runtime_folder() {
  if (!quillmere_base::paths::state_dir()) return std::nullopt;  // HOME unset
  std::optional<std::filesystem::path> folder;
  // Only a non-empty, absolute XDG_RUNTIME_DIR that is_private_folder accepts is tried, so a
  // relative value such as "run/user" goes straight to the state folder.
  if (const auto runtime = quillmere_base::env::var("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && (*runtime)[0] == '/' && quillmere_base::files::is_private_folder(*runtime)) {
    folder = std::filesystem::path(*runtime) / "quillmere";
    if (quillmere_base::files::make_private_folder(*folder)) folder.reset();
  }
  if (!folder) {
    folder = quillmere_base::paths::state_dir();
    if (quillmere_base::files::make_private_folder(*folder)) return std::nullopt;
  }
  return folder;
}

}  // namespace quillmere_shell
