/*
 * Exposes sign-in, pairing, device registration and logout over one process-wide auth session.
 * Every call goes through session(), which builds that session on first use from the coordinator
 * URL it is given and returns a copy afterwards, so the URL of the first call decides the
 * coordinator for the whole process. Library errors become their text form in ApiResult. Web
 * sign-in maps a cancel to false, and a pairing poll maps a pending answer to false. Logout clears
 * the token store, then calls the hook set by set_logout_hook with the account that was signed in.
 */
#include "quillmere_host_core/api/identity.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "quillmere_identity/mac_sign_in.hpp"

namespace quillmere_host_core::api::identity {
namespace auth = quillmere_identity::auth;
namespace sign_in = quillmere_identity::mac_sign_in;
using quillmere_identity::IdentityError;
using quillmere_identity::client::Method;

namespace {

// Guards only the check-and-emplace of SESSION and the copy handed out; no awaiting happens under
// it.
std::mutex session_mutex;
std::optional<auth::AuthSession> SESSION;  // created once, never replaced

// Inside a function: the library installs its hook while statics are being
// initialised, in whatever order the other files' statics are made.
struct LogoutHook {
  // Guards hook: logout copies the function under it and calls the copy unlocked.
  std::mutex mutex;
  std::function<void(const std::optional<std::string>&)> hook;
};
LogoutHook& logout_hook() {
  static LogoutHook instance;
  return instance;
}

std::string url_or_default(const OptionalUrl& url) { return url ? *url : std::string(kDefaultCoordinatorUrl); }

template <class T>
ApiResult<T> text_error(const IdentityError& error) {
  return std::unexpected(error.to_string());
}

// Converts a started web sign-in into what the UI needs: the URL to open, the code verifier it
// must hand back with the callback, and the callback scheme to listen on.
ApiResult<WebSignInDto> to_dto(const quillmere_identity::Result<sign_in::WebSignIn>& start) {
  if (!start) return text_error<WebSignInDto>(start.error());
  return WebSignInDto{start->url, start->code_verifier, std::string(sign_in::kCallbackScheme)};
}

// Posts {"<key>": value} to a pairing endpoint; pairing sends no bearer token.
boost::asio::awaitable<quillmere_identity::Result<quillmere_identity::client::HttpResponse>> post_pairing(
    const auth::AuthSession& signed_in, std::string_view path, const char* key, std::string value) {
  // The body always has a single field named by key, e.g. key "pair_id" with value "abc" gives
  // {"pair_id":"abc"}.
  nlohmann::json body = nlohmann::json::object();
  body[key] = std::move(value);
  auto text = auth::compact_json(body);
  // A serialisation failure is returned before anything is sent.
  if (!text) co_return std::unexpected(text.error());
  co_return co_await signed_in.client().send(Method::Post, path, std::move(*text));
}

// Stored tokens give true. A cancelled sign-in gives false and is not reported as an error. Any
// other failure gives its text.
ApiResult<bool> web_outcome(const quillmere_identity::Result<auth::TokenPair>& outcome) {
  if (outcome) return true;
  if (outcome.error().kind == IdentityError::Kind::SignInCancelled) return false;
  return text_error<bool>(outcome.error());
}

}  // namespace

auth::AuthSession session(const OptionalUrl& coordinator_url) {
  std::lock_guard lock(session_mutex);
  // Only the first caller's URL is used; later calls get the same session even when they pass a
  // different URL.
  if (!SESSION) {
    auto store = quillmere_identity::token_store::app_token_storage("host");
    SESSION.emplace(url_or_default(coordinator_url), std::move(store));
  }
  // Returned by value, so callers await on their own copy after the lock is released.
  return *SESSION;
}

AppleNonceDto apple_nonce() {
  auto nonce = auth::AppleNonce::generate();
  return {std::move(nonce.raw), std::move(nonce.hashed)};
}

boost::asio::awaitable<ApiResult<void>> login(std::string email, OptionalUrl coordinator_url) {
  auto signed_in = co_await session(coordinator_url).login(email);
  if (!signed_in) co_return text_error<void>(signed_in.error());
  co_return ApiResult<void>{};
}

boost::asio::awaitable<ApiResult<void>> login_with_apple(std::string identity_token, std::string nonce,
                                                         OptionalUrl coordinator_url) {
  nlohmann::json body = nlohmann::json::object();
  body["identity_token"] = std::move(identity_token);
  body["nonce"] = std::move(nonce);
  // The token request's result is only checked for failure; its tokens are not read here.
  auto tokens = co_await session(coordinator_url).token_request("/auth/apple", body);
  if (!tokens) co_return text_error<void>(tokens.error());
  co_return ApiResult<void>{};
}

ApiResult<WebSignInDto> web_sign_in_start(const OptionalUrl& coordinator_url) {
  return to_dto(sign_in::WebSignIn::apple(url_or_default(coordinator_url), sign_in::kRedirectUri));
}

ApiResult<WebSignInDto> google_web_sign_in_start(const OptionalUrl& redirect_uri, const OptionalUrl& coordinator_url) {
  // Google accepts a redirect given by the caller, while the Apple start always uses
  // sign_in::kRedirectUri.
  const std::string redirect = redirect_uri ? *redirect_uri : std::string(sign_in::kRedirectUri);
  return to_dto(sign_in::WebSignIn::google(url_or_default(coordinator_url), redirect));
}

boost::asio::awaitable<ApiResult<bool>> login_with_apple_web(std::string callback_url, std::string code_verifier,
                                                             OptionalUrl coordinator_url) {
  co_return web_outcome(co_await session(coordinator_url).login_with_apple_web(callback_url, code_verifier));
}

boost::asio::awaitable<ApiResult<bool>> login_with_google_web(std::string callback_url, std::string code_verifier,
                                                              OptionalUrl coordinator_url) {
  co_return web_outcome(co_await session(coordinator_url).login_with_google_web(callback_url, code_verifier));
}

boost::asio::awaitable<ApiResult<PairTicketDto>> pair_start(std::string device_name, OptionalUrl coordinator_url) {
  const auto signed_in = session(coordinator_url);
  // The pairing ends in tokens the store must keep: a store that cannot write
  // is reported before the user is shown a code that could only fail.
  if (auto writable = signed_in.store()->check_writable(); !writable) {
    co_return text_error<PairTicketDto>(writable.error());
  }
  auto response = co_await post_pairing(signed_in, "/auth/pair/start", "device_name", std::move(device_name));
  if (!response) co_return text_error<PairTicketDto>(response.error());
  // Parses the answer into the pair id, the code shown to the user, and its lifetime in
  // expires_in.
  auto ticket = auth::pair_ticket_answer(*response);
  if (!ticket) co_return text_error<PairTicketDto>(ticket.error());
  co_return PairTicketDto{std::move(ticket->pair_id), std::move(ticket->code), ticket->expires_in};
}

boost::asio::awaitable<ApiResult<bool>> pair_poll(std::string pair_id, OptionalUrl coordinator_url) {
  const auto signed_in = session(coordinator_url);
  auto response = co_await post_pairing(signed_in, "/auth/pair/poll", "pair_id", std::move(pair_id));
  if (!response) co_return text_error<bool>(response.error());
  // 202 is reported as not finished yet (false), not as an error.
  if (response->status == 202) co_return false;
  // Any other answer must carry tokens, and accept_tokens takes them into the session.
  auto tokens = signed_in.accept_tokens(*response);
  if (!tokens) {
    // A 404 is reported as the plain text "expired", kept apart from other errors.
    if (tokens.error().is_api_status(404)) co_return std::unexpected(std::string("expired"));
    co_return text_error<bool>(tokens.error());
  }
  co_return true;
}

boost::asio::awaitable<ApiResult<std::string>> register_this_device(std::string device_name,
                                                                    OptionalUrl coordinator_url) {
  auto registered = co_await session(coordinator_url)
                        .register_this_device(device_name, quillmere_identity::device::kThisPlatform, "host");
  if (!registered) co_return text_error<std::string>(registered.error());
  co_return registered->id.to_string();
}

bool is_logged_in(const OptionalUrl& coordinator_url) { return session(coordinator_url).is_logged_in(); }

std::optional<std::string> stored_email(const OptionalUrl& coordinator_url) {
  // Flattens the result: a failed read and no stored email both give nullopt.
  auto email = session(coordinator_url).stored_email();
  return email ? *email : std::nullopt;
}

std::optional<std::string> local_device_id(const OptionalUrl& coordinator_url) {
  auto id = session(coordinator_url).local_device_id();
  // A failed read and an unregistered device both give nullopt.
  if (!id || !*id) return std::nullopt;
  return (*id)->to_string();
}

boost::asio::awaitable<ApiResult<void>> logout(OptionalUrl coordinator_url) {
  const auto signed_in = session(coordinator_url);
  // Read before clear_all, so the hook is given the account that was signed in.
  auto email = signed_in.stored_email();
  const std::optional<std::string> account = email ? *email : std::nullopt;
  // A failing clear returns early, and the hook is not called.
  if (auto cleared = signed_in.store()->clear_all(); !cleared) co_return text_error<void>(cleared.error());
  std::function<void(const std::optional<std::string>&)> hook;
  {
    std::lock_guard lock(logout_hook().mutex);
    hook = logout_hook().hook;
  }
  // Called outside the lock, so a hook that calls set_logout_hook does not deadlock on the
  // non-recursive mutex.
  if (hook) hook(account);
  co_return ApiResult<void>{};
}

void set_logout_hook(std::function<void(const std::optional<std::string>& email)> hook) {
  // Replaces any earlier hook. An empty function turns the hook off, because logout checks it
  // before calling.
  std::lock_guard lock(logout_hook().mutex);
  logout_hook().hook = std::move(hook);
}

}  // namespace quillmere_host_core::api::identity
