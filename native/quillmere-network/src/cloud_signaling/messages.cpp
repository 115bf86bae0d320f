// The coordinator's /signal messages, the signalling URL and the relay queue.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillmere_coordlink/url.hpp"
#include "quillmere_network/cloud_signaling.hpp"
#include "signaling/json_fields.hpp"

namespace quillmere_network::cloud_signaling {

using nlohmann::json;
using ordered = nlohmann::ordered_json;
using signaling::dump_compact;
using signaling::required_string;

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid out;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto value = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string Uuid::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

namespace {

ordered payload_json(const CloudRelayPayload& payload) {
  ordered o;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, RelayOffer>) {
          o["type"] = "offer";
          o["sdp"] = p.sdp;
        } else if constexpr (std::is_same_v<P, RelayAnswer>) {
          o["type"] = "answer";
          o["sdp"] = p.sdp;
        } else if constexpr (std::is_same_v<P, RelayIce>) {
          o["type"] = "ice";
          signaling::write_candidate_fields(o, p.candidate, p.sdp_mid, p.sdp_mline_index);
        } else {
          o["type"] = "other";
        }
      },
      payload);
  return o;
}

std::expected<CloudRelayPayload, std::string> payload_from(const json& j) {
  if (!j.is_object()) return std::unexpected(std::string("payload is not an object"));
  auto type = required_string(j, "type");
  if (!type) return std::unexpected(std::string("payload has no type"));
  if (*type == "offer" || *type == "answer") {
    auto sdp = required_string(j, "sdp");
    if (!sdp) return std::unexpected(std::string("payload has no sdp"));
    if (*type == "offer") return RelayOffer{*sdp};
    return RelayAnswer{*sdp};
  }
  if (*type == "ice") {
    auto fields = signaling::read_candidate_fields(j);
    if (!fields) return std::unexpected(std::string("bad ice payload"));
    return RelayIce{fields->candidate, fields->sdp_mid, fields->sdp_mline_index};
  }
  return RelayOther{};
}

std::expected<json, std::string> parse_object(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!j.is_object()) return std::unexpected(std::string("not an object"));
  return j;
}

}  // namespace

std::string write_payload(const CloudRelayPayload& payload) { return dump_compact(payload_json(payload)); }

std::string write_client_message(const CloudClientMessage& message) {
  ordered o;
  if (const auto* r = std::get_if<Register>(&message)) {
    o["type"] = "register";
    o["device_id"] = r->device_id.to_string();
  } else {
    const auto& relay = std::get<Relay>(message);
    o["type"] = "relay";
    o["to_device_id"] = relay.to_device_id.to_string();
    o["payload"] = payload_json(relay.payload);
  }
  return dump_compact(o);
}

std::expected<CloudServerMessage, std::string> read_server_message(std::string_view text) {
  auto j = parse_object(text);
  if (!j) return std::unexpected(j.error());
  auto type = required_string(*j, "type");
  if (!type) return std::unexpected(std::string("no type"));
  if (*type == "registered") return Registered{};
  if (*type == "relayed") return Relayed{};
  if (*type == "error") {
    auto message = required_string(*j, "message");
    if (!message) return std::unexpected(std::string("error without message"));
    return ServerError{*message};
  }
  return std::unexpected(std::string("unknown type"));
}

std::expected<SignalEnvelope, std::string> read_envelope(std::string_view text) {
  auto j = parse_object(text);
  if (!j) return std::unexpected(j.error());
  auto from = required_string(*j, "from_device_id");
  if (!from) return std::unexpected(std::string("no from_device_id"));
  auto id = Uuid::parse(*from);
  if (!id) return std::unexpected(std::string("from_device_id is not a UUID"));
  auto it = j->find("message");
  if (it == j->end()) return std::unexpected(std::string("no message"));
  auto payload = payload_from(*it);
  if (!payload) return std::unexpected(payload.error());
  return SignalEnvelope{*id, std::move(*payload)};
}

std::expected<CloudRelayPayload, std::string> read_payload(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("not JSON"));
  return payload_from(j);
}

std::string ws_signal_url(std::string_view base, std::string_view token) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url;
  // Only the leading scheme is rewritten; "http://" elsewhere in the URL stays as it is.
  if (base.starts_with("https://")) {
    url = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7));
  } else {
    url = std::string(base);
  }
  return quillmere_coordlink::with_token(url + "/signal", token);
}

std::optional<CloudRelayPayload> to_relay(const SignalingMessage& message) {
  using namespace signaling;
  if (const auto* m = std::get_if<Offer>(&message)) return RelayOffer{m->sdp};
  if (const auto* m = std::get_if<Answer>(&message)) return RelayAnswer{m->sdp};
  if (const auto* m = std::get_if<Candidate>(&message)) return RelayIce{m->candidate, m->sdp_mid, m->sdp_mline_index};
  return std::nullopt;
}

std::optional<SignalingMessage> from_relay(const CloudRelayPayload& payload) {
  using namespace signaling;
  if (const auto* p = std::get_if<RelayOffer>(&payload)) return Offer{p->sdp, std::nullopt};
  if (const auto* p = std::get_if<RelayAnswer>(&payload)) return Answer{p->sdp, std::nullopt};
  if (const auto* p = std::get_if<RelayIce>(&payload)) return Candidate{p->candidate, p->sdp_mid, p->sdp_mline_index};
  return std::nullopt;
}

// ---- RelayQueue

std::optional<std::string> RelayQueue::submit(std::string text, Instant now) {
  if (!held_.empty()) {
    held_.push_back({std::move(text), now});
    return std::nullopt;
  }
  in_flight_.push_back({text, now});
  return text;
}

void RelayQueue::on_relayed() {
  if (!in_flight_.empty()) in_flight_.pop_front();
}

std::optional<std::string> RelayQueue::on_error(const std::string& message, Instant now) {
  if (in_flight_.empty()) return std::nullopt;
  Entry entry = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (message == "target device offline") {
    auto waited = now > entry.first ? now - entry.first : Instant::duration::zero();
    if (waited < timings_.offline_limit) {
      held_.insert(held_.begin() + static_cast<std::ptrdiff_t>(requeued_), std::move(entry));
      ++requeued_;
      if (!retry_at_) retry_at_ = now + timings_.retry_after;
      return std::nullopt;
    }
    return std::string("peer still offline after 30s");
  }
  return message;
}

std::vector<std::string> RelayQueue::due(Instant now) {
  if (!retry_at_ || now < *retry_at_) return {};
  if (!in_flight_.empty()) {
    retry_at_ = now + timings_.wait_for_answers;
    return {};
  }
  retry_at_.reset();
  requeued_ = 0;
  std::vector<std::string> out;
  for (auto& entry : held_) {
    out.push_back(entry.text);
    in_flight_.push_back(std::move(entry));
  }
  held_.clear();
  return out;
}

void RelayQueue::on_reconnect(Instant now) {
  for (auto it = held_.begin(); it != held_.end(); ++it) in_flight_.push_back(std::move(*it));
  held_ = std::move(in_flight_);
  in_flight_.clear();
  requeued_ = 0;
  retry_at_ = held_.empty() ? std::nullopt : std::optional<Instant>(now);
}

// ---- CloudSignalingConfig

CloudSignalingConfig CloudSignalingConfig::with_token_provider(TokenProvider provider) && {
  token_provider = std::make_shared<const TokenProvider>(std::move(provider));
  return std::move(*this);
}

std::string CloudSignalingConfig::debug_string() const {
  return fmt::format(
      "CloudSignalingConfig {{ coordinator_base_url: {:?}, local_device_id: {}, peer_device_id: {}, "
      "has_token_provider: {}, .. }}",
      coordinator_base_url, local_device_id.to_string(), peer_device_id.to_string(), token_provider != nullptr);
}

}  // namespace quillmere_network::cloud_signaling
