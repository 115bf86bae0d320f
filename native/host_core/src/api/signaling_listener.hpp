#pragma once
// The signalling listener: the host's long-lived connection to the
// coordinator's /signal WebSocket, on which session requests from viewers
// arrive. One call is one connection; the mesh's signalling task calls it
// again after a back-off.
//
// Threads: runs inside the signalling task; the connection's reads and
// writes happen on that one task.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_host_core/api/session_approval.hpp"
#include "quillmere_identity/auth.hpp"
#include "quillmere_identity/uuid.hpp"

namespace quillmere_host_core::api::host {

struct ListenerTiming {
  std::chrono::nanoseconds ping = std::chrono::seconds(15);
  std::chrono::nanoseconds silence = std::chrono::seconds(45);
};

// A session request as the coordinator relays it in an envelope's "message".
struct SessionRequestMessage {
  quillmere_identity::Uuid request_id;
  quillmere_identity::Uuid from_device_id;
  std::string from_display_name;
  std::optional<std::string> from_platform;  // absent or null: none
};

// The session request a text frame carries; none for any other payload and
// for a frame that is not a well-formed envelope.
std::optional<SessionRequestMessage> decode_session_request(std::string_view text);

// {"device_id":…,"type":"register"}
std::string register_message(const quillmere_identity::Uuid& device);

// Runs one connection until the coordinator closes it (success) or it fails
// (the error text). Trusted requests are approved at once, all others shown
// to the local user.
boost::asio::awaitable<std::expected<void, std::string>> run_signaling_listener(
    quillmere_identity::auth::AuthSession session, quillmere_identity::Uuid device,
    session_approval::SessionApproval& approvals, ListenerTiming timing);

}  // namespace quillmere_host_core::api::host
