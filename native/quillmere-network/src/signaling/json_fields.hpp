#pragma once
// JSON member readers shared by the LAN and coordinator message codecs.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillmere_network::signaling {

// Compact, and never throwing on text that is not valid UTF-8 (it is replaced).
inline std::string dump_compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The member as a string; none when missing or not a string.
inline std::optional<std::string> required_string(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Outer none: present with a wrong type. Inner none: missing or null.
inline std::optional<std::optional<std::string>> optional_string(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>(it->get<std::string>());
}

struct CandidateFields {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

// "candidate" required; "sdp_mid" string or null; "sdp_mline_index" 0..65535 or null.
inline std::optional<CandidateFields> read_candidate_fields(const nlohmann::json& j) {
  auto candidate = required_string(j, "candidate");
  auto mid = optional_string(j, "sdp_mid");
  if (!candidate || !mid) return std::nullopt;
  CandidateFields out{*candidate, *mid, std::nullopt};
  auto it = j.find("sdp_mline_index");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) return std::nullopt;
    out.sdp_mline_index = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  return out;
}

inline void write_candidate_fields(nlohmann::ordered_json& o, const std::string& candidate,
                                   const std::optional<std::string>& mid,
                                   const std::optional<std::uint16_t>& index) {
  o["candidate"] = candidate;
  o["sdp_mid"] = mid ? nlohmann::ordered_json(*mid) : nlohmann::ordered_json(nullptr);
  o["sdp_mline_index"] = index ? nlohmann::ordered_json(*index) : nlohmann::ordered_json(nullptr);
}

}  // namespace quillmere_network::signaling
