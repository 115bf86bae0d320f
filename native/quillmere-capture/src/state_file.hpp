#pragma once
// Small JSON records of what the host changed on the system, kept until it is
// put back, so that the next start can undo what a crashed run left behind.
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace quillmere_capture::detail {

// Writes the record atomically (temporary file, then rename), readable by the user only.
bool write_state_file(const std::filesystem::path& file, const nlohmann::json& record);
// The record, or none when the file is missing or unreadable.
std::optional<nlohmann::json> read_state_file(const std::filesystem::path& file);
void remove_state_file(const std::filesystem::path& file);

}  // namespace quillmere_capture::detail
