/*
 * Parses coordinator JSON while refusing any object that names a member twice, and reads single
 * typed members from a parsed object. parse keeps one set of seen keys for each open object
 * through nlohmann's parser callback and stops the parse by throwing. The member readers share one
 * lookup and build messages that name the field but never quote its value.
 */
#include "json_decode.hpp"

#include <set>
#include <vector>

#include "quillmere_base/log.hpp"
#include "text.hpp"

namespace quillmere_identity::json_decode {
namespace {

// Thrown from the parser callback to end nlohmann's parse early; only parse catches it, so it
// never leaves this file.
struct DuplicateMember {
  std::string name;
};

// Points into object, so the pointer is valid only while object lives unchanged; null when the
// member is absent. find on a non-object gives end, so a non-object also reads as absent.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string missing(const char* name) { return std::string("missing field \"") + name + "\""; }
std::string wrong_type(const char* name, const char* expected) {
  return std::string("invalid type for \"") + name + "\": expected " + expected;
}

}  // namespace

Decoded<Json> parse(std::string_view text) {
  // One set for each object now open, so a key may repeat across nesting: {"a":{"a":1}} passes,
  // while {"a":1,"a":2} fails at the second key.
  std::vector<std::set<std::string>> seen;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end: seen.pop_back(); break;
      case Json::parse_event_t::key:
        // insert reports false when the key is already in the innermost set, which is the set for
        // the object being read.
        if (!seen.back().insert(parsed.get<std::string>()).second) throw DuplicateMember{parsed.get<std::string>()};
        break;
      default: break;
    }
    // Returning true keeps every value; rejection happens only by throwing.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateMember& dup) {
    // The duplicate name comes from the input, so it passes through peer_text with a limit of 64
    // before it goes into the message.
    return std::unexpected("duplicate field \"" + quillmere_base::log::peer_text(dup.name, 64) + "\"");
  } catch (const Json::exception& e) {
    // json_error_text removes the parser's echo of the text it last read, so no part of the body
    // reaches the message.
    return std::unexpected(text::json_error_text(e.what()));
  }
}

Decoded<std::string> string_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value) return std::unexpected(missing(name));
  if (!value->is_string()) return std::unexpected(wrong_type(name, "a string"));
  return value->get<std::string>();
}

Decoded<std::uint64_t> u64_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value) return std::unexpected(missing(name));
  // is_number_unsigned is false for negative and floating values, so -1 and 1.0 are both type
  // errors.
  if (!value->is_number_unsigned()) return std::unexpected(wrong_type(name, "an unsigned integer"));
  return value->get<std::uint64_t>();
}

Decoded<bool> bool_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value) return std::unexpected(missing(name));
  if (!value->is_boolean()) return std::unexpected(wrong_type(name, "a boolean"));
  return value->get<bool>();
}

Decoded<std::optional<std::string>> optional_string_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  // An explicit null and an absent member both give an empty optional, whereas string_member
  // refuses both.
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(wrong_type(name, "a string"));
  return std::optional<std::string>{value->get<std::string>()};
}

Decoded<std::optional<std::uint64_t>> optional_u64_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || value->is_null()) return std::optional<std::uint64_t>{};
  if (!value->is_number_unsigned()) return std::unexpected(wrong_type(name, "an unsigned integer"));
  return std::optional<std::uint64_t>{value->get<std::uint64_t>()};
}

}  // namespace quillmere_identity::json_decode
