/*
 * Builds per-user folders from the XDG base variables, each ending in a quillmere folder, and puts
 * the log file inside the state folder. Every path needs HOME set and non-empty, even when an XDG
 * variable would supply it.
 */
#include "quillmere_base/paths.hpp"

#include "quillmere_base/env.hpp"

namespace quillmere_base::paths {
namespace {

constexpr const char* kAppDir = "quillmere";

// XDG base directory: the variable when it holds an absolute path, else HOME/fallback.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  auto home = env::var("HOME");
  if (!home || home->empty()) return std::nullopt;
  // Relative or empty values are ignored, e.g. "relative/ignored" falls back to HOME/.config.
  if (auto value = env::var(variable); value && !value->empty() && (*value)[0] == '/') {
    return std::filesystem::path(*value) / kAppDir;
  }
  return std::filesystem::path(*home) / fallback / kAppDir;
}

}  // namespace

std::optional<std::filesystem::path> state_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }
std::optional<std::filesystem::path> data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> runtime_dir() {
  auto home = env::var("HOME");
  if (!home || home->empty()) return std::nullopt;
  if (auto value = env::var("XDG_RUNTIME_DIR"); value && !value->empty() && (*value)[0] == '/') {
    return std::filesystem::path(*value) / kAppDir;
  }
  // Without an absolute XDG_RUNTIME_DIR, the state folder serves as the runtime folder.
  return state_dir();
}

std::optional<std::filesystem::path> log_file() {
  auto dir = state_dir();
  if (!dir) return std::nullopt;
  return *dir / "host.log";
}

}  // namespace quillmere_base::paths
