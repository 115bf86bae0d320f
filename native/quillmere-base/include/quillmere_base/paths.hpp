#pragma once
// Where the host keeps its files. Every location derives from HOME (or the XDG
// variable that overrides it); with HOME unset nothing is read or written, so
// every function returns none.
//   log        $XDG_STATE_HOME/quillmere/host.log   (~/.local/state)
//   data       $XDG_DATA_HOME/quillmere/            (~/.local/share): trust lists, legacy tokens
//   config     $XDG_CONFIG_HOME/quillmere/          (~/.config): app settings
//   runtime    $XDG_RUNTIME_DIR/quillmere/, else the state dir: crash-recovery records
#include <filesystem>
#include <optional>

namespace quillmere_base::paths {

std::optional<std::filesystem::path> state_dir();
std::optional<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> runtime_dir();
std::optional<std::filesystem::path> log_file();

}  // namespace quillmere_base::paths
