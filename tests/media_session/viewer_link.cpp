/*
 * Carries signalling between a host and a test viewer. connect_lan or connect_cloud opens the
 * WebSocket, and from then on pump feeds host frames to from_host and viewer reports to
 * from_viewer. On the LAN, a session key and the challenge nonce are stored: offers whose tag
 * fails are counted and dropped, and answers are tagged before sending. In cloud mode, messages
 * travel inside relay envelopes addressed by host id. Stats, channel messages and SEI frames are
 * fetched by sending the viewer a command and pumping until its report arrives, so signalling
 * keeps moving while a test waits.
 */
#include "viewer_link.hpp"

#include <stdexcept>
#include <utility>

#include "quillmere_base/hex.hpp"
#include "quillmere_network/cloud_signaling.hpp"
#include "quillmere_network/wire.hpp"

namespace media_session_test {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;
namespace cloud = quillmere_network::cloud_signaling;
namespace sig = quillmere_network::signaling;
using quillmere_network::lan_auth::MacPurpose;
}  // namespace

// Takes two hex digits per byte, and a trailing odd digit is ignored: "abc" gives the single byte
// 0xab.
std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(quillmere_base::hex::digit_value(text[i]) * 16 +
                                            quillmere_base::hex::digit_value(text[i + 1])));
  }
  return out;
}

std::string ViewerLink::connect_lan(std::uint16_t port, const quillmere_network::lan_auth::SessionKey& key,
                                    std::optional<std::string> key_id) {
  if (auto error = ws_.connect("ws://127.0.0.1:" + std::to_string(port) + "/"); !error.empty()) return error;
  auto frame = ws_.read(10s);
  // Gives up with this text when the host sends nothing within 10 s.
  if (!frame) return "no challenge";
  auto challenge = sig::parse_signaling_message(frame->data);
  if (!challenge || !std::holds_alternative<sig::Challenge>(*challenge)) return "not a challenge: " + frame->data;
  // Kept because offer checks and answer tags are both computed over this nonce.
  nonce_ = std::get<sig::Challenge>(*challenge).nonce;
  key_ = key;
  // The proof names key_id when one is given, else the key's own id, and tags the nonce with empty
  // text.
  to_host(sig::Auth{key_id.value_or(key.id()), key.tag(MacPurpose::Auth, nonce_, "")});
  return "";
}

std::string ViewerLink::connect_cloud(const std::string& url, const std::string& viewer_id,
                                      const std::string& host_id) {
  if (auto error = ws_.connect(url); !error.empty()) return error;
  // Set before registering so that to_host and from_host switch to relay framing.
  cloud_ = true;
  viewer_id_ = viewer_id;
  host_id_ = host_id;
  ws_.send_text(cloud::write_client_message(cloud::Register{*cloud::Uuid::parse(viewer_id)}));
  auto frame = ws_.read(10s);
  // Success means only that the word "registered" appears somewhere in the first frame, read
  // within 10 s.
  if (!frame || frame->data.find("registered") == std::string::npos) return "not registered";
  return "";
}

// On the LAN the message goes out as plain signalling JSON; in the cloud it is wrapped in a Relay
// to host_id_, and a message that to_relay cannot convert is not sent.
void ViewerLink::to_host(const sig::SignalingMessage& message) {
  if (!cloud_) {
    ws_.send_text(sig::to_json(message));
    return;
  }
  auto payload = cloud::to_relay(message);
  if (payload) ws_.send_text(cloud::write_client_message(cloud::Relay{*cloud::Uuid::parse(host_id_), *payload}));
}

void ViewerLink::from_host(const std::string& text) {
  // Every frame is recorded before parsing, including the ones dropped below.
  raw_frames_.push_back(text);
  std::optional<sig::SignalingMessage> message;
  if (cloud_) {
    auto envelope = cloud::read_envelope(text);
    if (!envelope) return;  // the relay's own "relayed" acknowledgements
    message = cloud::from_relay(envelope->message);
  } else {
    message = sig::parse_signaling_message(text);
  }
  if (!message) return;
  if (const auto* offer = std::get_if<sig::Offer>(&*message)) {
    // On the LAN the viewer takes an offer only with a valid tag over its nonce.
    if (key_ && !(offer->auth && key_->verify(MacPurpose::Offer, nonce_, offer->sdp, *offer->auth))) {
      ++unsigned_offers_;
      return;
    }
    // Recorded with its arrival time, then passed to the viewer.
    offers_.emplace_back(Clock::now(), offer->sdp);
    viewer_.send({{"type", "offer"}, {"sdp", offer->sdp}});
  } else if (const auto* candidate = std::get_if<sig::Candidate>(&*message)) {
    // The line index is always sent as 0, and sdpMid is null when it is absent or empty.
    json command{{"type", "candidate"}, {"candidate", candidate->candidate}, {"sdpMLineIndex", 0}};
    command["sdpMid"] = candidate->sdp_mid && !candidate->sdp_mid->empty() ? json(*candidate->sdp_mid) : json(nullptr);
    viewer_.send(command);
  } else if (std::holds_alternative<sig::Rejected>(*message)) {
    // Only the latest rejection is kept.
    rejection_ = message;
  }
}

void ViewerLink::from_viewer(const json& report) {
  if (report["type"] == "answer") {
    auto sdp = report["sdp"].get<std::string>();
    // The rewrite happens before holding and before signing, so held answers are already edited
    // and the tag covers the edited SDP.
    if (edit_answer) sdp = edit_answer(sdp);
    if (holding_) {
      held_answers_.push_back(std::move(sdp));
      return;
    }
    std::optional<std::string> tag;
    // Tagged only when a LAN key is set; otherwise the answer goes untagged.
    if (key_) tag = answer_tag(sdp);
    to_host(sig::Answer{sdp, tag});
  } else if (report["type"] == "candidate") {
    sig::Candidate candidate{report["candidate"].get<std::string>(), std::nullopt, std::nullopt};
    // sdpMid and sdpMLineIndex stay empty unless the report carries them with the right JSON type.
    if (report.contains("sdpMid") && report["sdpMid"].is_string()) candidate.sdp_mid = report["sdpMid"].get<std::string>();
    if (report.contains("sdpMLineIndex") && report["sdpMLineIndex"].is_number())
      candidate.sdp_mline_index = report["sdpMLineIndex"].get<std::uint16_t>();
    to_host(candidate);
  }
}

std::string ViewerLink::answer_tag(const std::string& sdp) const {
  // Empty when no key is set.
  return key_ ? key_->tag(MacPurpose::Answer, nonce_, sdp) : std::string();
}

void ViewerLink::release_answers() {
  // Holding is cleared first, and the held list is swapped out empty, so its answers go out in
  // their original order.
  holding_ = false;
  for (auto& sdp : std::exchange(held_answers_, {})) {
    std::optional<std::string> tag;
    if (key_) tag = answer_tag(sdp);
    to_host(sig::Answer{sdp, tag});
  }
}

// With the default 20 ms, each host read waits up to 10 ms and each viewer wait up to 5 ms. The
// loops repeat while frames keep arriving, so one pump can run past its slice.
void ViewerLink::pump(std::chrono::milliseconds slice) {
  while (auto frame = ws_.read(slice / 2)) from_host(frame->data);
  for (const char* type : {"answer", "candidate"}) {
    while (auto report = viewer_.wait_for(type, slice / 4)) from_viewer(*report);
  }
}

bool ViewerLink::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    // The deadline is checked only between pumps, so the call can overrun the limit by one pump.
    if (Clock::now() >= deadline) return false;
    pump();
  }
  return true;
}

json ViewerLink::stats() {
  // Pumps first so pending signalling moves, then waits up to 10 s for the report; with no report
  // it returns an empty object.
  pump();
  viewer_.send({{"type", "stats"}});
  std::optional<json> report;
  pump_until([&] { return (report = viewer_.wait_for("stats", 20ms)).has_value(); }, 10s);
  return report.value_or(json::object());
}

std::uint64_t ViewerLink::frames_decoded() {
  const auto s = stats();
  if (!s.contains("video")) return 0;
  // Zero when the stats have no video section or no framesDecoded count.
  return s["video"].value("framesDecoded", std::uint64_t{0});
}

bool ViewerLink::wait_decoded(std::uint64_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Each round asks for fresh stats (which pumps too), then pumps for 100 ms more.
  while (frames_decoded() < count) {
    if (Clock::now() >= deadline) return false;
    pump(100ms);
  }
  return true;
}

void ViewerLink::listen(const std::string& label) { viewer_.send({{"type", "listen"}, {"label", label}}); }

void ViewerLink::send_input(const std::string& label, const quillmere_protocol::InputEvent& event,
                            std::optional<std::uint64_t> stamp) {
  auto frame = quillmere_network::wire::encode_input_event(event);
  if (!frame) throw std::runtime_error("input event not encodable");
  // The encoded frame goes to the viewer as lowercase hex.
  json command{{"type", "send"}, {"label", label}, {"data", quillmere_base::hex::lower(*frame)}};
  if (stamp) command["stamp"] = *stamp;
  viewer_.send(command);
}

void ViewerLink::close_channel(const std::string& label) {
  viewer_.send({{"type", "close-channel"}, {"label", label}});
}

std::optional<std::vector<std::uint8_t>> ViewerLink::next_message(const std::string& label,
                                                                  std::chrono::milliseconds limit) {
  std::optional<json> report;
  pump_until([&] {
    // Only "message" reports whose label matches are taken; any others are left for other waits.
    report = viewer_.wait_for("message", 20ms, [&](const json& r) { return r["label"] == label; });
    return report.has_value();
  }, limit);
  if (!report) return std::nullopt;
  return from_hex((*report)["data"].get<std::string>());
}

std::optional<quillmere_protocol::HostEvent> ViewerLink::next_host_event(
    const std::string& label, std::chrono::milliseconds limit,
    const std::function<bool(const quillmere_protocol::HostEvent&)>& accept) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The time left is recomputed on each turn, so all the waits together stay within the limit.
    // Messages that fail to decode, or that accept refuses, are consumed and skipped.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto bytes = next_message(label, left);
    if (!bytes) return std::nullopt;
    auto event = quillmere_network::wire::decode_host_event(*bytes);
    if (event && accept(*event)) return std::move(*event);
  }
}

std::optional<std::vector<std::uint8_t>> ViewerLink::next_sei_frame(std::chrono::milliseconds limit) {
  std::optional<json> report;
  // Waits for the viewer's "sei" report and decodes its hex "frame" field.
  pump_until([&] { return (report = viewer_.wait_for("sei", 20ms)).has_value(); }, limit);
  if (!report) return std::nullopt;
  return from_hex((*report)["frame"].get<std::string>());
}

}  // namespace media_session_test
