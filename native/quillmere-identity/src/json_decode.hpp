#pragma once
// Strict decoding of the coordinator's JSON records: members by name, each at
// most once, with their types; other members ignored. Errors describe the
// fault and never quote the input (answers carry tokens).
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere_identity::json_decode {

using Json = nlohmann::json;
template <class T>
using Decoded = std::expected<T, std::string>;

// Parses text, refusing a member name given twice in any object.
Decoded<Json> parse(std::string_view text);

Decoded<std::string> string_member(const Json& object, const char* name);
Decoded<std::uint64_t> u64_member(const Json& object, const char* name);
Decoded<bool> bool_member(const Json& object, const char* name);
// Absent or null gives none.
Decoded<std::optional<std::string>> optional_string_member(const Json& object, const char* name);
Decoded<std::optional<std::uint64_t>> optional_u64_member(const Json& object, const char* name);

// "HTTP error: error decoding response body: …": a success answer that is not the record.
inline std::string body_error(const std::string& fault) { return "error decoding response body: " + fault; }

}  // namespace quillmere_identity::json_decode
