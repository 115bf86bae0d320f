// The signalling listener's messages: decoding the coordinator's envelope
// (outside input, fuzzed) and writing the register message.
#include <nlohmann/json.hpp>

#include "api/signaling_listener.hpp"

namespace quillmere_host_core::api::host {
using quillmere_identity::Uuid;
using nlohmann::json;

namespace {

// The pointer points into `object` and is valid only while `object` lives; it is null for an
// absent or non-string member.
const std::string* string_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<Uuid> uuid_member(const json& object, const char* name) {
  const auto* text = string_member(object, name);
  if (!text) return std::nullopt;
  auto id = Uuid::parse(*text);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

std::optional<SessionRequestMessage> decode_session_request(std::string_view text) {
  // With no callback and exceptions turned off, malformed text yields a discarded value instead of
  // throwing.
  const auto envelope = json::parse(text.begin(), text.end(), nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) return std::nullopt;
  const auto message = envelope.find("message");
  if (message == envelope.end() || !message->is_object()) return std::nullopt;
  const auto* type = string_member(*message, "type");
  // Any other message type is ignored, so relayed messages of other kinds produce none.
  if (!type || *type != "session_request") return std::nullopt;

  auto request = uuid_member(*message, "request_id");
  auto from = uuid_member(*message, "from_device_id");
  const auto* name = string_member(*message, "from_display_name");
  // Request id, sender id and display name are all required, and both ids must parse as UUIDs.
  if (!request || !from || !name) return std::nullopt;
  std::optional<std::string> platform;
  // When from_platform is absent or null, the message has no platform; any other non-string value
  // rejects the whole message.
  if (auto it = message->find("from_platform"); it != message->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    platform = it->get<std::string>();
  }
  return SessionRequestMessage{*request, *from, *name, std::move(platform)};
}

std::string register_message(const Uuid& device) {
  // Keys in the order of their names: json sorts them.
  return json{{"device_id", device.to_string()}, {"type", "register"}}.dump();
}

}  // namespace quillmere_host_core::api::host
