/*
 * Turns signaling messages into compact JSON objects tagged by a "type" field, and parses such
 * text back. to_json visits the message variant with one lambda per alternative, each built on
 * typed(), then passes the object to dump_compact. parse_signaling_message reads leniently and
 * dispatches on the "type" string. It returns nullopt for malformed JSON, a missing or mistyped
 * field, or an unknown type. The file also holds SignalingError's text and the conversion of an
 * address to a WebSocket URL.
 */
#include <nlohmann/json.hpp>

#include "quillmere_network/signaling.hpp"
#include "signaling/json_fields.hpp"

namespace quillmere_network::signaling {

using ordered = nlohmann::ordered_json;
using nlohmann::json;

namespace {

// Merges the given lambdas into one callable that has all their call operators, so std::visit
// picks the branch by the alternative's type; the deduction guide lets Overload{...} be written
// without template arguments.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// ordered_json keeps keys in insertion order, so each written message begins with "type".
ordered typed(const char* type) { return ordered{{"type", type}}; }

}  // namespace

std::string to_json(const SignalingMessage& message) {
  ordered out = std::visit(
      Overload{
          [](const Offer& m) {
            ordered o = typed("offer");
            o["sdp"] = m.sdp;
            // A missing auth is left out of the object rather than written as null.
            if (m.auth) o["auth"] = *m.auth;
            return o;
          },
          [](const Answer& m) {
            ordered o = typed("answer");
            o["sdp"] = m.sdp;
            if (m.auth) o["auth"] = *m.auth;
            return o;
          },
          [](const Candidate& m) {
            ordered o = typed("candidate");
            write_candidate_fields(o, m.candidate, m.sdp_mid, m.sdp_mline_index);
            return o;
          },
          [](const Ready&) { return typed("ready"); },
          [](const Challenge& m) {
            ordered o = typed("challenge");
            o["nonce"] = m.nonce;
            return o;
          },
          [](const Auth& m) {
            ordered o = typed("auth");
            o["key_id"] = m.key_id;
            o["tag"] = m.tag;
            return o;
          },
          [](const Rejected& m) {
            ordered o = typed("rejected");
            o["reason"] = m.reason;
            return o;
          },
      },
      message);
  return dump_compact(out);
}

std::optional<SignalingMessage> parse_signaling_message(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value instead of throwing; valid JSON
  // that is not an object, such as an array, is rejected as well.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto type = required_string(j, "type");
  if (!type) return std::nullopt;
  if (*type == "offer" || *type == "answer") {
    auto sdp = required_string(j, "sdp");
    auto auth = optional_string(j, "auth");
    // auth may be absent, but its result must still be truthy; what it unwraps to becomes the
    // message's optional auth.
    if (!sdp || !auth) return std::nullopt;
    if (*type == "offer") return Offer{*sdp, *auth};
    return Answer{*sdp, *auth};
  }
  if (*type == "candidate") {
    auto fields = read_candidate_fields(j);
    if (!fields) return std::nullopt;
    return Candidate{fields->candidate, fields->sdp_mid, fields->sdp_mline_index};
  }
  if (*type == "ready") return Ready{};
  if (*type == "challenge") {
    auto nonce = required_string(j, "nonce");
    if (!nonce) return std::nullopt;
    return Challenge{*nonce};
  }
  if (*type == "auth") {
    auto key_id = required_string(j, "key_id");
    auto tag = required_string(j, "tag");
    if (!key_id || !tag) return std::nullopt;
    return Auth{*key_id, *tag};
  }
  if (*type == "rejected") {
    auto reason = required_string(j, "reason");
    if (!reason) return std::nullopt;
    return Rejected{*reason};
  }
  return std::nullopt;
}

std::string SignalingError::to_string() const {
  switch (kind) {
    case Kind::Connect: return "signaling connect failed: " + text;
    case Kind::WebSocket: return "signaling websocket: " + text;
    case Kind::Timeout: return "signaling timed out waiting for peer";
    case Kind::ChannelClosed: return "signaling channel closed";
  }
  // Reached only for a kind outside the listed enumerators.
  return "signaling channel closed";
}

std::string ws_url(std::string_view address) {
  if (address.starts_with("ws://") || address.starts_with("wss://")) return std::string(address);
  return "ws://" + std::string(address);
}

}  // namespace quillmere_network::signaling
