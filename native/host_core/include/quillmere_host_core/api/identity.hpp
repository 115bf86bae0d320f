#pragma once
// The app's entry into the identity library: the process-wide signed-in
// session and the sign-in, device and sign-out functions the bridge exposes.
// Errors are the identity error's display text, which the bridge hands to the
// UI unchanged ("API error (401): …" means the sign-in has expired).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_bridge/contract.hpp"
#include "quillmere_identity/auth.hpp"

namespace quillmere_host_core::api::identity {

// Plain HTTP on port 8080 of this machine: the development coordinator.
inline constexpr std::string_view kDefaultCoordinatorUrl = "http://localhost:8080";

using OptionalUrl = std::optional<std::string>;
template <class T>
using ApiResult = std::expected<T, std::string>;

// The process-wide session. The first call creates it from its URL (or the
// default), with the keychain store of the application "host" (which moves a
// legacy tokens.json into it); every later URL is ignored.
quillmere_identity::auth::AuthSession session(const OptionalUrl& coordinator_url);

using quillmere_bridge::AppleNonceDto;
using quillmere_bridge::PairTicketDto;
using quillmere_bridge::WebSignInDto;

AppleNonceDto apple_nonce();
boost::asio::awaitable<ApiResult<void>> login(std::string email, OptionalUrl coordinator_url);
boost::asio::awaitable<ApiResult<void>> login_with_apple(std::string identity_token, std::string nonce,
                                                         OptionalUrl coordinator_url);

ApiResult<WebSignInDto> web_sign_in_start(const OptionalUrl& coordinator_url);
ApiResult<WebSignInDto> google_web_sign_in_start(const OptionalUrl& redirect_uri, const OptionalUrl& coordinator_url);
// True once signed in; false when the user cancelled in the browser.
boost::asio::awaitable<ApiResult<bool>> login_with_apple_web(std::string callback_url, std::string code_verifier,
                                                             OptionalUrl coordinator_url);
boost::asio::awaitable<ApiResult<bool>> login_with_google_web(std::string callback_url, std::string code_verifier,
                                                              OptionalUrl coordinator_url);

boost::asio::awaitable<ApiResult<PairTicketDto>> pair_start(std::string device_name, OptionalUrl coordinator_url);
// False while the code waits for confirmation; "expired" when the coordinator no longer knows it.
boost::asio::awaitable<ApiResult<bool>> pair_poll(std::string pair_id, OptionalUrl coordinator_url);

// Registers this machine as a device of role "host"; the device id.
boost::asio::awaitable<ApiResult<std::string>> register_this_device(std::string device_name,
                                                                    OptionalUrl coordinator_url);

bool is_logged_in(const OptionalUrl& coordinator_url);
std::optional<std::string> stored_email(const OptionalUrl& coordinator_url);
std::optional<std::string> local_device_id(const OptionalUrl& coordinator_url);
// Clears the seven stored values; then the trust lists forget the account
// (through the hook the session-approval module installs).
boost::asio::awaitable<ApiResult<void>> logout(OptionalUrl coordinator_url);

// Called by logout after the store is cleared, with the e-mail that was signed in.
void set_logout_hook(std::function<void(const std::optional<std::string>& email)> hook);

}  // namespace quillmere_host_core::api::identity
