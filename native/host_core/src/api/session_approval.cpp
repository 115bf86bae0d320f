/*
 * Decides and answers viewer session requests for the host. A request from a trusted account or
 * device is approved at once. Any other request is put to the user through hub with a deadline,
 * and is denied automatically unless respond_session_request settles it first. Approval authorises
 * a fresh session key and posts it with the host's reachable addresses. In cloud mode it then
 * fetches TURN credentials and starts cloud media towards the requesting device.
 */
#include "quillmere_host_core/api/session_approval.hpp"

#include <limits>

#include "async/signals.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_host_core/api/lan_address.hpp"
#include "quillmere_network/lan_auth.hpp"
#include "quillmere_network/rtc_config.hpp"

namespace quillmere_host_core::api::session_approval {
namespace asio = boost::asio;
namespace cloud = quillmere_network::cloud_signaling;
namespace rtc_config = quillmere_network::rtc_config;
using quillmere_base::log::peer_text;

namespace {

const quillmere_base::log::Logger log{"quillmere_host_core::api::session_approval"};

std::string_view to_text(TrustMatch match) { return to_string(match); }

// Rebuilds the id from its bytes in the cloud signalling's own Uuid type.
cloud::Uuid to_cloud(const Uuid& id) { return cloud::Uuid{id.bytes()}; }

// One token fetch of the cloud signalling's provider, on its own session copy.
asio::awaitable<std::expected<std::string, std::string>> fetch_token(AuthSession session) {
  auto token = co_await session.access_token();
  if (!token) co_return std::unexpected(token.error().to_string());
  co_return *token;
}

}  // namespace

std::string authorize_viewer_key() {
  const auto key = quillmere_network::lan_auth::SessionKey::generate();
  // The key is accepted locally for kSessionKeyLifetime before its hex text goes to the viewer
  // through the coordinator.
  quillmere_network::lan_auth::authorize_session_key(key, kSessionKeyLifetime);
  return key.to_hex();
}

std::uint32_t relay_cap_bits(std::uint32_t kbps) {
  // Widened to 64 bits so the multiplication cannot overflow. For example, 5000 kbps gives
  // 5,000,000 bits/s, while 5,000,000 kbps gives 5,000,000,000, which is above the 32-bit maximum
  // of 4,294,967,295 and is clamped to it.
  const std::uint64_t bits = std::uint64_t{kbps} * 1000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bits, std::numeric_limits<std::uint32_t>::max()));
}

asio::awaitable<ApiResult<void>> post_session_response(const AuthSession& session, const Uuid& request, bool approved,
                                                       OptionalText control_address, OptionalText media_address,
                                                       OptionalText session_key) {
  auto posted = co_await session.respond_session(request, approved, std::move(control_address),
                                                 std::move(media_address), std::move(session_key));
  if (!posted) co_return std::unexpected(posted.error().to_string());
  co_return ApiResult<void>{};
}

SessionApproval::SessionApproval(Parts parts) : parts_(std::move(parts)) {}

bool SessionApproval::auto_approve_if_trusted(const asio::any_io_executor& executor, const AuthSession& session,
                                              const Uuid& request, const Uuid& device,
                                              const std::string& display_name) {
  // The host's own account: a request carries none.
  auto stored = session.stored_email();
  const std::optional<std::string> email = stored ? *stored : std::nullopt;
  // No value means neither the account nor the device is trusted.
  const auto match = parts_.trust.match(email, device);
  if (!match) return false;
  // A device match also adds the host's own stored account to the trusted accounts.
  if (*match == TrustMatch::Device && email) parts_.trust.add_account(*email);

  // Labels the viewer that connects after this approval with the requester's name.
  parts_.viewers.set_pending_peer_name(display_name);
  log.info("session {}: trusted {} {} ({}) — approved without prompt", request.to_string(), to_text(*match),
           device.to_string(), peer_text(display_name));
  // Detached: the function returns true at once, and any failure is only logged by approval_task.
  async::TaskHandle::spawn(executor, approval_task(session, request, device));
  return true;
}

asio::awaitable<void> SessionApproval::approval_task(AuthSession session, Uuid request, Uuid device) {
  auto approved = co_await start_approved_session(std::move(session), request, device);
  if (!approved) log.warn("auto-approve of session {} failed: {}", request.to_string(), approved.error());
}

void SessionApproval::emit_session_request(const asio::any_io_executor& executor, const AuthSession& session,
                                           const Uuid& request, const Uuid& device, const std::string& display_name,
                                           const std::optional<std::string>& platform) {
  const SessionRequestEventDto event{request.to_string(), device.to_string(), display_name, platform};
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(parts_.prompt_expiry);
  // hub calls the factory with the prompt's ticket. The function it returns aborts that prompt's
  // expiry task, for hub to call when the expiry is no longer needed.
  hub.prompt(event, request, device, deadline, [&](std::uint64_t ticket) -> std::function<void()> {
    auto task = async::TaskHandle::spawn(executor, expire_prompt(session, request, display_name, ticket));
    return [task] { task.abort(); };
  });
}

asio::awaitable<void> SessionApproval::expire_prompt(AuthSession session, Uuid request, std::string display_name,
                                                     std::uint64_t ticket) {
  co_await async::sleep_for(parts_.prompt_expiry);
  // The denial is sent only when hub.expire confirms the prompt is still open under this ticket; a
  // settled prompt returns here.
  if (!hub.expire(request, ticket, std::chrono::steady_clock::now())) co_return;
  log.info("session {} from {} expired (60s timeout) — auto-deny", request.to_string(), peer_text(display_name));
  // A failed denial is not reported: the viewer's request simply times out at the coordinator.
  (void)co_await post_session_response(session, request, false, std::nullopt, std::nullopt, std::nullopt);
}

asio::awaitable<ApiResult<void>> SessionApproval::respond_session_request(std::string request_id, bool approved,
                                                                          OptionalText coordinator_url) {
  const auto request = Uuid::parse(request_id);
  // A malformed id fails before anything is settled or sent.
  if (!request) co_return std::unexpected(request.error());
  // Settling cancels the automatic denial when it has not been sent yet.
  const auto settled = hub.settle(*request);
  const auto session = parts_.session(coordinator_url);

  if (!approved) {
    // A denial posts no addresses and no key.
    auto denied = co_await post_session_response(session, *request, false, std::nullopt, std::nullopt, std::nullopt);
    if (!denied) co_return denied;
    log.info("session {} denied by host", request->to_string());
    co_return ApiResult<void>{};
  }

  // Trust is written before the answer is posted and stays when the post fails.
  parts_.viewers.set_pending_peer_name(settled.name);
  // settled.device may be empty; then no device is trusted and no cloud media is started later.
  if (settled.device) parts_.trust.add_device(*settled.device);
  if (auto email = session.stored_email(); email && *email) parts_.trust.add_account(**email);
  co_return co_await start_approved_session(session, *request, settled.device);
}

asio::awaitable<ApiResult<void>> SessionApproval::start_approved_session(AuthSession session, Uuid request,
                                                                         std::optional<Uuid> device) {
  const bool lan = parts_.lan_signaling();
  // Both addresses are rewritten to the LAN address of the outbound interface, keeping their
  // ports.
  const auto control = lan_reachable_addr(std::string(kControlAddress));
  // In cloud mode no media address is sent; media goes through cloud signalling instead.
  const OptionalText media = lan ? OptionalText(lan_reachable_addr(std::string(kMediaAddress))) : std::nullopt;
  // Registered before the answer goes out, and kept whatever happens next.
  auto key = authorize_viewer_key();
  auto posted = co_await post_session_response(session, request, true, control, media, std::move(key));
  // A failed post returns its error, and the authorised key stays valid until its lifetime ends.
  if (!posted) co_return posted;
  log.info("session {} approved — control {}, signaling {}", request.to_string(), control, lan ? "lan" : "cloud");

  if (lan) co_return ApiResult<void>{};
  if (!device) {
    log.warn("session {}: requesting device unknown — no media", request.to_string());
    co_return ApiResult<void>{};
  }
  co_await spawn_cloud_media_for_client(std::move(session), *device);
  co_return ApiResult<void>{};
}

asio::awaitable<void> SessionApproval::spawn_cloud_media_for_client(AuthSession session, Uuid device) {
  auto token = co_await session.access_token();
  // Without an access token nothing is started and nothing is logged.
  if (!token) co_return;
  auto host_device = session.local_device_id();
  if (!host_device || !*host_device) {
    log.warn("cloud media skipped — host device not registered");
    co_return;
  }

  std::vector<rtc_config::TurnServer> servers;
  std::optional<std::uint32_t> cap;
  auto turn = co_await session.turn_credentials();
  // A failed fetch is logged, and media then starts with no relay servers and no cap.
  if (!turn) {
    log.warn("TURN credentials unavailable: {}", turn.error().to_string());
  } else if (*turn) {
    const auto& credentials = **turn;
    servers.push_back({credentials.urls, credentials.username, credentials.credential});
    if (credentials.max_bitrate_kbps) cap = relay_cap_bits(*credentials.max_bitrate_kbps);
  }
  // This approval's credentials replace whatever an earlier one left, none included.
  rtc_config::set_relay_bitrate_cap(cap);
  rtc_config::set_turn_servers(std::move(servers));

  // Starts from the token fetched above, together with the coordinator URL and both device ids.
  cloud::CloudSignalingConfig config{session.client().base_url(), std::move(*token), to_cloud(**host_device),
                                     to_cloud(device), nullptr};
  // The provider holds its own copy of session, so later token fetches do not depend on this
  // coroutine's frame.
  auto with_provider = std::move(config).with_token_provider([session] { return fetch_token(session); });
  // A spawn failure is only logged; the approval has already been posted.
  if (auto spawned = parts_.media.spawn_cloud_media_for_peer(std::move(with_provider)); !spawned) {
    log.warn("cloud media spawn failed: {}", spawned.error());
  }
}

}  // namespace quillmere_host_core::api::session_approval
