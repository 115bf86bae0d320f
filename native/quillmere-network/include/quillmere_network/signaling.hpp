#pragma once
// The signalling vocabulary of a media session and the host end of the LAN
// transport.
//
// A SignalingMessage is one JSON text frame. On the LAN a connection runs:
// "challenge" (host) → "auth" (viewer) → "offer" (host) → "answer" (viewer), with
// "candidate" both ways once the offer is out; a refused viewer gets "rejected".
// The coordinator relay (cloud_signaling) carries offer, answer and candidate.
//
// SignalingHost is the host end of one admitted LAN WebSocket. Its pump task
// runs on a strand of the executor that ran bind(): incoming text frames are
// parsed onto the incoming queue, queued outgoing messages are written as text
// frames. Binary frames and frames that do not parse are dropped; a close, a
// read or write error, an oversized frame or an overflowing incoming queue end
// the pump, after which try_recv gives ChannelClosed once the queue is drained.
//
// Threads: bind() admits connections side by side, each handshake and
// admission check on its own strand, so several checks may run at once. send,
// try_recv and recv may be called from any thread; one recv() at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace quillmere_network::signaling {

struct Offer {
  std::string sdp;
  std::optional<std::string> auth;  // on the LAN: the offer's MAC tag
  bool operator==(const Offer&) const = default;
};
struct Answer {
  std::string sdp;
  std::optional<std::string> auth;
  bool operator==(const Answer&) const = default;
};
struct Candidate {
  std::string candidate;  // SDP attribute form
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  bool operator==(const Candidate&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Challenge {
  std::string nonce;
  bool operator==(const Challenge&) const = default;
};
struct Auth {
  std::string key_id;
  std::string tag;
  bool operator==(const Auth&) const = default;
};
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};

using SignalingMessage = std::variant<Offer, Answer, Candidate, Ready, Challenge, Auth, Rejected>;

// Compact JSON, "type" first, then the members in their fixed order; an absent
// "auth" is left out, an absent "sdp_mid" or "sdp_mline_index" is written as null.
std::string to_json(const SignalingMessage& message);
// Members in any order, unknown members ignored, null counts as absent. None for
// an unknown or missing "type", a missing required member or a wrong JSON type.
std::optional<SignalingMessage> parse_signaling_message(std::string_view text);

struct SignalingError {
  enum class Kind : std::uint8_t { Connect, WebSocket, Timeout, ChannelClosed };
  Kind kind;
  std::string text;  // Connect and WebSocket

  static SignalingError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static SignalingError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static SignalingError timeout() { return {Kind::Timeout, {}}; }
  static SignalingError channel_closed() { return {Kind::ChannelClosed, {}}; }
  std::string to_string() const;
  bool operator==(const SignalingError&) const = default;
};

template <class T>
using SignalingResult = std::expected<T, SignalingError>;

// The address unchanged when it begins with "ws://" or "wss://", else "ws://" + address.
std::string ws_url(std::string_view address);

class SignalingHost;

struct LanListenOptions {
  // How often the listener logs that it is still waiting for a viewer.
  std::chrono::nanoseconds waiting_log_interval = std::chrono::seconds(30);
  // A connection must finish the WebSocket handshake this soon after it is
  // accepted, or it is closed.
  std::chrono::nanoseconds handshake_deadline = std::chrono::seconds(5);
  std::size_t max_message_bytes = 256 * 1024;
  // Incoming messages not yet taken; one more closes the connection.
  std::size_t max_queued_messages = 1024;
  // Connections in their handshake or admission check at once. The listener
  // never stops accepting: when every place is taken, a new connection takes
  // a place from the address that holds the most (from all of them on a tie):
  // that of its oldest connection still in the handshake, else of its oldest.
  // So clients that never finish their handshakes (or keep renewing such
  // connections) cannot keep a viewer waiting or push out one whose
  // handshake is done, and a flood from an address holding more places than
  // the viewer's never pushes it out. Each place costs one descriptor and at
  // most the handshake's request buffer.
  std::size_t max_pending_connections = 128;
  // The admission check of one connection, run once its WebSocket handshake is
  // done (the LAN challenge): true admits it. The first connection admitted
  // wins; the others are closed. A refused connection is closed after what the
  // check queued (a rejection) is written. Without a check the first completed
  // handshake wins. The check bounds its own waits.
  std::function<boost::asio::awaitable<bool>(SignalingHost& candidate)> admit;
  // Called once listening, with the bound address ("127.0.0.1:40123"): how a
  // caller that binds port 0 learns the port.
  std::function<void(const std::string& local_address)> on_listening;
};

namespace detail {
struct HostChannels;
}

class SignalingHost {
 public:
  // Listens on the address ("0.0.0.0:9848"), accepts connections, runs their
  // WebSocket handshakes and admission checks side by side, returns the first
  // admitted one and closes the listener. A connection that fails its
  // handshake or check is dropped and the listener goes on. Errors: Connect
  // "bind {addr}: {error}" or "accept on {addr}: {error}".
  //
  // Cancellable (a stop while it listens): a cancellation closes the
  // listener and every connection still in its handshake or admission check
  // before bind() completes, with the accept error "Operation canceled".
  static boost::asio::awaitable<SignalingResult<SignalingHost>> bind(std::string address,
                                                                     LanListenOptions options = {});

  // A host over a running pump's channels (made by bind()).
  explicit SignalingHost(std::shared_ptr<detail::HostChannels> channels);
  SignalingHost(SignalingHost&&) noexcept;
  SignalingHost& operator=(SignalingHost&&) noexcept;
  ~SignalingHost();  // ends the pump, which closes the connection

  // Queues the message for the pump; dropped without notice once the pump has ended.
  void send(SignalingMessage message);
  // A queued message; none when nothing is waiting or a recv() is waiting right
  // now; ChannelClosed once the pump has ended and the queue is drained.
  SignalingResult<std::optional<SignalingMessage>> try_recv();
  // Waits for the next message; none once the pump has ended and the queue is
  // drained. One recv() at a time; cancellable.
  boost::asio::awaitable<std::optional<SignalingMessage>> recv();
  // Called, on the thread that queued it, for every message try_recv() can
  // take and when the incoming side ends: lets a poller sleep until then.
  void on_arrival(std::function<void()> arrival);

  // Tells this connection from every other of the process (0 once moved from):
  // what an admission check keys its findings by.
  std::uint64_t id() const;
  // True once the listener has closed this connection during its admission
  // check (another viewer was admitted, a newer connection took its place, or
  // the listener stopped); the listener has logged why. A check that ends
  // because its connection closed under it reads this to tell the two apart.
  bool closed_by_listener() const;

 private:
  std::shared_ptr<detail::HostChannels> channels_;
};

}  // namespace quillmere_network::signaling
