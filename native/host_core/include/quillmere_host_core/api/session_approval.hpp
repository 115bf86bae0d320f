#pragma once
// What becomes of a viewer's session request: approved at once when the
// host's signed-in account or the requesting device is trusted, otherwise
// shown to the local user and denied automatically after 60 s (an answer that
// comes later is still carried out). An approval answers the coordinator with
// the LAN addresses and a new 12-hour LAN session key, signed by the device
// key; in the coordinator signalling mode it then starts the media session
// for the requesting device with fresh TURN credentials.
//
// Threads: the synchronous members run on the caller's thread (the trust
// files are read there); every task they start runs on the executor they are
// given. The object must outlive that executor's work: its owner stops the
// run time before destroying it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmere_host_core/api/media_host.hpp"
#include "quillmere_host_core/api/session_requests.hpp"
#include "quillmere_host_core/api/trust_store.hpp"
#include "quillmere_host_core/api/viewer_events.hpp"
#include "quillmere_identity/auth.hpp"

namespace quillmere_host_core::api::session_approval {

using quillmere_identity::auth::AuthSession;
using OptionalText = std::optional<std::string>;
template <class T>
using ApiResult = std::expected<T, std::string>;
// The process's signed-in session for a coordinator URL (none: the default).
using SessionSource = std::function<AuthSession(const OptionalText& coordinator_url)>;

// The fixed addresses every answer derives from (the host session's own addresses never enter it).
inline constexpr std::string_view kControlAddress = "127.0.0.1:9847";
inline constexpr std::string_view kMediaAddress = "127.0.0.1:9848";
inline constexpr std::chrono::seconds kSessionKeyLifetime{43'200};
inline constexpr std::chrono::seconds kPromptExpiry{60};

// A new LAN session key, registered for 12 hours; its 64 hex digits.
std::string authorize_viewer_key();

// kbit/s to bit/s, saturating at the 32-bit limit.
std::uint32_t relay_cap_bits(std::uint32_t kbps);

class SessionApproval {
 public:
  struct Parts {
    host::ViewerHub& viewers;
    TrustStores& trust;
    host::MediaHost& media;
    SessionSource session;
    std::function<bool()> lan_signaling;  // the signalling mode of the latest host start
    std::chrono::nanoseconds prompt_expiry = kPromptExpiry;
  };
  explicit SessionApproval(Parts parts);

  SessionRequestHub hub;

  // For every session request first: true when the request is trusted and
  // its approval task has been started on `executor`.
  bool auto_approve_if_trusted(const boost::asio::any_io_executor& executor, const AuthSession& session,
                               const Uuid& request, const Uuid& device, const std::string& display_name);
  // Shows the request to the local user and arms its automatic denial.
  void emit_session_request(const boost::asio::any_io_executor& executor, const AuthSession& session,
                            const Uuid& request, const Uuid& device, const std::string& display_name,
                            const std::optional<std::string>& platform);
  // The local user's answer; the error is a plain message for the UI.
  boost::asio::awaitable<ApiResult<void>> respond_session_request(std::string request_id, bool approved,
                                                                  OptionalText coordinator_url);

  // The whole approval: key, signed answer, and in the coordinator mode the media.
  boost::asio::awaitable<ApiResult<void>> start_approved_session(AuthSession session, Uuid request,
                                                                 std::optional<Uuid> device);
  // The coordinator-mode media hand-off; failures only reach the log.
  boost::asio::awaitable<void> spawn_cloud_media_for_client(AuthSession session, Uuid device);

 private:
  boost::asio::awaitable<void> expire_prompt(AuthSession session, Uuid request, std::string display_name,
                                             std::uint64_t ticket);
  boost::asio::awaitable<void> approval_task(AuthSession session, Uuid request, Uuid device);

  Parts parts_;
};

// The signed answer (approved or not) for one request.
boost::asio::awaitable<ApiResult<void>> post_session_response(const AuthSession& session, const Uuid& request,
                                                              bool approved, OptionalText control_address,
                                                              OptionalText media_address, OptionalText session_key);

}  // namespace quillmere_host_core::api::session_approval
