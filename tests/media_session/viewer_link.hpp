#pragma once
// The viewer's side of a media session for the end-to-end tests: a test viewer
// (headless Chromium or aiortc) for WebRTC, and this process for signalling,
// over the host's LAN WebSocket (proving a session key, checking the offer's
// tag, signing the answer) or the coordinator's relay.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_coordinator/ws_client.hpp"
#include "quillmere_network/lan_auth.hpp"
#include "quillmere_network/signaling.hpp"
#include "quillmere_protocol/messages.hpp"
#include "quillmere_test/viewer_peer.hpp"

namespace media_session_test {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> from_hex(const std::string& text);

class ViewerLink {
 public:
  // The host's messages on "ctrl" and "ptr" are reported, never echoed: an
  // echoed host event would reach the host as input.
  explicit ViewerLink(quillmere_test::ViewerKind kind) : viewer_(kind) {
    listen("ctrl");
    listen("ptr");
  }
  // A viewer script of the caller's (see ViewerPeer).
  explicit ViewerLink(const std::filesystem::path& viewer_script) : viewer_(viewer_script) {
    listen("ctrl");
    listen("ptr");
  }

  // LAN: connects to ws://127.0.0.1:port, reads the challenge and answers it
  // with `key` (or, with `key_id` given, a proof under that id instead).
  // The error text, or "" once the auth is sent.
  std::string connect_lan(std::uint16_t port, const quillmere_network::lan_auth::SessionKey& key,
                          std::optional<std::string> key_id = std::nullopt);
  // Cloud: registers `viewer_id` on the relay at `url` and talks to `host_id`.
  std::string connect_cloud(const std::string& url, const std::string& viewer_id, const std::string& host_id);

  // Moves signalling between the host and the viewer for about `slice`:
  // offers (their tag checked on the LAN) and candidates to the viewer,
  // its answers (signed on the LAN) and candidates to the host.
  void pump(std::chrono::milliseconds slice = std::chrono::milliseconds(20));
  // Pumps until `done` holds or `limit` passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // The viewer's getStats() (pumping meanwhile).
  nlohmann::json stats();
  std::uint64_t frames_decoded();
  // Waits (pumping) until the viewer has decoded at least `count` frames.
  bool wait_decoded(std::uint64_t count, std::chrono::milliseconds limit);

  // The data channels: messages to the host, and the host's messages of listened channels.
  void listen(const std::string& label);
  // With a stamp, the viewer reports the moment the message left as "sent" with that stamp.
  void send_input(const std::string& label, const quillmere_protocol::InputEvent& event,
                  std::optional<std::uint64_t> stamp = std::nullopt);
  void close_channel(const std::string& label);
  // The next host event on `label` for which `accept` holds, within `limit`.
  std::optional<quillmere_protocol::HostEvent> next_host_event(
      const std::string& label, std::chrono::milliseconds limit,
      const std::function<bool(const quillmere_protocol::HostEvent&)>& accept);
  // The next raw message on `label`.
  std::optional<std::vector<std::uint8_t>> next_message(const std::string& label, std::chrono::milliseconds limit);
  // The next access unit that carries an SEI unit.
  std::optional<std::vector<std::uint8_t>> next_sei_frame(std::chrono::milliseconds limit);

  // What the host sent over signalling, in order.
  const std::vector<std::pair<Clock::time_point, std::string>>& offers() const { return offers_; }
  std::optional<quillmere_network::signaling::SignalingMessage> rejection() const { return rejection_; }
  std::vector<std::string> raw_frames() const { return raw_frames_; }
  int unsigned_offers() const { return unsigned_offers_; }

  quillmere_test::ViewerPeer& viewer() { return viewer_; }
  void close_signaling() { ws_.close(); }

  // Sends a message to the host as this viewer (a test's own answer, say).
  void to_host(const quillmere_network::signaling::SignalingMessage& message);
  // The LAN tag of an answer with this SDP text, as the viewer signs it.
  std::string answer_tag(const std::string& sdp) const;
  // Rewrites each of the viewer's answers before it is signed and sent.
  std::function<std::string(std::string)> edit_answer;
  // While holding, the viewer's answers are kept back; releasing sends the
  // kept ones in order and stops holding.
  void hold_answers() { holding_ = true; }
  void release_answers();

 private:
  void from_host(const std::string& text);
  void from_viewer(const nlohmann::json& report);

  quillmere_test::ViewerPeer viewer_;
  fake_coordinator::TestWsClient ws_;
  std::optional<quillmere_network::lan_auth::SessionKey> key_;
  std::string nonce_;
  bool cloud_ = false;
  std::string viewer_id_, host_id_;
  std::vector<std::pair<Clock::time_point, std::string>> offers_;
  std::optional<quillmere_network::signaling::SignalingMessage> rejection_;
  std::vector<std::string> raw_frames_;
  int unsigned_offers_ = 0;
  bool holding_ = false;
  std::vector<std::string> held_answers_;
};

}  // namespace media_session_test
