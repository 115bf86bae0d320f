#pragma once
// Signalling through the coordinator's /signal WebSocket for one media session.
//
// The messages of that connection, their mapping to SignalingMessage, the URL and
// RelayQueue do no I/O. CloudSignalingAdapter owns the connection: it registers
// the host's device, relays the session's offer, answer and candidates to the one
// peer device, delivers what that device relays back, pings every 2 s, counts
// 12 s without any frame as lost and reconnects with back-off (250 ms, 1 s, 2 s,
// then 4 s) and a fresh token from the provider. The token appears in no log line
// and no error text.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillmere_network/signaling.hpp"

namespace quillmere_network::cloud_signaling {

using signaling::SignalingError;
using signaling::SignalingMessage;
using signaling::SignalingResult;

// A device id, compared as a value; written in the lower-case hyphenated form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};

struct RelayOffer {
  std::string sdp;
  bool operator==(const RelayOffer&) const = default;
};
struct RelayAnswer {
  std::string sdp;
  bool operator==(const RelayAnswer&) const = default;
};
struct RelayIce {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  bool operator==(const RelayIce&) const = default;
};
struct RelayOther {
  bool operator==(const RelayOther&) const = default;
};
using CloudRelayPayload = std::variant<RelayOffer, RelayAnswer, RelayIce, RelayOther>;

struct Register {
  Uuid device_id;
};
struct Relay {
  Uuid to_device_id;
  CloudRelayPayload payload;
};
using CloudClientMessage = std::variant<Register, Relay>;

struct Registered {
  bool operator==(const Registered&) const = default;
};
struct Relayed {
  bool operator==(const Relayed&) const = default;
};
struct ServerError {
  std::string message;
  bool operator==(const ServerError&) const = default;
};
using CloudServerMessage = std::variant<Registered, Relayed, ServerError>;

struct SignalEnvelope {
  Uuid from_device_id;
  CloudRelayPayload message;
};

std::string write_client_message(const CloudClientMessage& message);
std::string write_payload(const CloudRelayPayload& payload);
// Readers: the error is a short description of what was wrong.
std::expected<CloudServerMessage, std::string> read_server_message(std::string_view text);
std::expected<SignalEnvelope, std::string> read_envelope(std::string_view text);
std::expected<CloudRelayPayload, std::string> read_payload(std::string_view text);

// "<base without trailing '/', leading http(s) scheme as ws(s)>/signal?token=<percent-encoded>"
std::string ws_signal_url(std::string_view base, std::string_view token);
std::optional<CloudRelayPayload> to_relay(const SignalingMessage& message);
std::optional<SignalingMessage> from_relay(const CloudRelayPayload& payload);

struct RelayTimings {
  std::chrono::nanoseconds offline_limit = std::chrono::seconds(30);  // since first submitted
  std::chrono::nanoseconds retry_after = std::chrono::milliseconds(500);
  std::chrono::nanoseconds wait_for_answers = std::chrono::milliseconds(100);
};

// Keeps relays in order and holds them while the peer's device is offline.
class RelayQueue {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Entry {
    std::string text;
    Instant first;
  };
  explicit RelayQueue(RelayTimings timings = {}) : timings_(timings) {}

  // The text to send now, or none when it queues behind held relays.
  std::optional<std::string> submit(std::string text, Instant now);
  void on_relayed();
  // A text to log when a relay was given up.
  std::optional<std::string> on_error(const std::string& message, Instant now);
  // Relays to send again now, in order.
  std::vector<std::string> due(Instant now);
  void on_reconnect(Instant now);

  const std::deque<Entry>& in_flight() const { return in_flight_; }
  const std::deque<Entry>& held() const { return held_; }
  std::optional<Instant> retry_at() const { return retry_at_; }

 private:
  RelayTimings timings_;
  std::deque<Entry> in_flight_;
  std::deque<Entry> held_;
  std::optional<Instant> retry_at_;
  std::size_t requeued_ = 0;
};

// Starts one token fetch: a token, or an error message.
using TokenProvider = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

struct CloudSignalingConfig {
  std::string coordinator_base_url;  // "https://…" (or "http://…"), no trailing "/"
  std::string token;                 // the first connection's access token
  Uuid local_device_id;
  Uuid peer_device_id;
  std::shared_ptr<const TokenProvider> token_provider;

  CloudSignalingConfig with_token_provider(TokenProvider provider) &&;
  // Names the URL, both ids and whether a provider is set; never the token.
  std::string debug_string() const;
};

struct CloudTimings {
  std::chrono::nanoseconds tick = std::chrono::seconds(2);
  std::chrono::nanoseconds silence_limit = std::chrono::seconds(12);
  std::array<std::chrono::nanoseconds, 4> backoff{std::chrono::milliseconds(250), std::chrono::seconds(1),
                                                  std::chrono::seconds(2), std::chrono::seconds(4)};
  // For every connection attempt, the first one included.
  std::chrono::nanoseconds attempt_limit = std::chrono::seconds(10);
  RelayTimings relay;
};

// Bounds on what the coordinator (and through it the peer) can make the host hold.
struct CloudLimits {
  // A longer frame ends the connection (which is then re-established).
  std::size_t max_message_bytes = 256 * 1024;
  // Messages from the peer not yet taken; one more closes the connection and
  // ends the task, so the session sees the end of its signalling.
  std::size_t max_queued_messages = 1024;
};

namespace detail {
struct AdapterLink;
}

class CloudSignalingAdapter {
 public:
  // Opens and registers the first connection, then runs the connection task on
  // the current executor (through a strand).
  static boost::asio::awaitable<SignalingResult<CloudSignalingAdapter>> connect(CloudSignalingConfig config,
                                                                               CloudTimings timings = {},
                                                                               CloudLimits limits = {});
  CloudSignalingAdapter(CloudSignalingAdapter&&) noexcept;
  CloudSignalingAdapter& operator=(CloudSignalingAdapter&&) noexcept;
  ~CloudSignalingAdapter();  // the task ends and the connection closes

  void send(SignalingMessage message);
  // Waits for the peer's next message; none once the task has ended and the queue is drained.
  boost::asio::awaitable<std::optional<SignalingMessage>> recv();
  // A message; none when nothing is queued or a recv() is waiting; ChannelClosed at the end.
  SignalingResult<std::optional<SignalingMessage>> try_recv();
  // Called, on the thread that queued it, for every message try_recv() can
  // take and when the incoming side ends: lets a poller sleep until then.
  void on_arrival(std::function<void()> arrival);

 private:
  explicit CloudSignalingAdapter(std::shared_ptr<detail::AdapterLink> link);
  std::shared_ptr<detail::AdapterLink> link_;
};

}  // namespace quillmere_network::cloud_signaling
