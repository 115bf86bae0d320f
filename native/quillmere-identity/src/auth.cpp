/*
 * Signs the host in and keeps its tokens fresh against the coordinator. Token endpoints are posted
 * to without a bearer; their answers are decoded by token_answer and written to the token store by
 * persist_tokens, whose order of writes keeps the refresh token the one that counts. access_token
 * reads the stored access token's JWT expiry and, when it has passed, refreshes under the
 * process-wide REFRESH_LOCK, which refresh_locked expects to be held; force_refresh takes the same
 * lock and skips the expiry test. authorised attaches the resulting token to a coordinator call.
 */
#include "quillmere_identity/auth.hpp"
#include "quillmere_identity/refresh.hpp"

#include "quillmere_base/hex.hpp"
#include "quillmere_base/random.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "async_mutex.hpp"
#include "json_decode.hpp"
#include "quillmere_base/log.hpp"
#include "text.hpp"

namespace quillmere_identity::auth {
namespace asio = boost::asio;
using client::HttpResponse;
using client::Method;
using json_decode::Json;

namespace {

const quillmere_base::log::Logger log{"quillmere_identity::auth"};

IdentityError api_error(const HttpResponse& response) { return IdentityError::api(response.status, response.body); }

// A token endpoint's answer: a status outside 200-299 is `Api`, a body that is
// no TokenResponse `Http`.
Result<TokenResponse> token_answer(const HttpResponse& response) {
  if (!response.success()) return std::unexpected(api_error(response));
  auto tokens = decode_token_response(response.body);
  if (!tokens) return std::unexpected(IdentityError::http(json_decode::body_error(tokens.error())));
  return std::move(*tokens);
}

// Posts a JSON object to a token endpoint (no bearer) and reads the answer.
asio::awaitable<Result<TokenResponse>> post_for_tokens(const client::CoordinatorClient& client, std::string_view path,
                                                       const Json& body) {
  // A body that cannot be serialised fails before anything is sent.
  auto text = compact_json(body);
  if (!text) co_return std::unexpected(text.error());
  auto response = co_await client.send(Method::Post, path, std::move(*text));
  if (!response) co_return std::unexpected(response.error());
  co_return token_answer(*response);
}

TokenPair pair_of(const TokenResponse& tokens) {
  return {tokens.access_token, tokens.refresh_token, tokens.expires_in};
}

}  // namespace

// Shared by every AuthSession and by force_refresh, so refreshes in the process run one at a time.
AsyncMutex REFRESH_LOCK;

Result<std::string> compact_json(const nlohmann::json& object) {
  try {
    // dump throws on strings that are not valid UTF-8; the exception text becomes the Json
    // variant.
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IdentityError::json(text::json_error_text(e.what())));
  }
}

Result<PairTicket> pair_ticket_answer(const HttpResponse& response) {
  if (!response.success()) return std::unexpected(api_error(response));
  auto ticket = decode_pair_ticket(response.body);
  if (!ticket) return std::unexpected(IdentityError::http(json_decode::body_error(ticket.error())));
  return std::move(*ticket);
}

AppleNonce AppleNonce::generate() {
  AppleNonce nonce;
  // raw is 64 lower-case hex characters from 32 random bytes; hashed is the lower-case hex of the
  // SHA-256 of that text, not of the bytes.
  nonce.raw = quillmere_base::hex::lower(quillmere_base::secure_random(32));
  nonce.hashed = quillmere_base::hex::lower(text::sha256(nonce.raw));
  return nonce;
}

AuthSession::AuthSession(std::string_view base_url, std::shared_ptr<token_store::TokenStorage> store,
                         client::ClientSettings settings, std::shared_ptr<quillmere_base::Clock> clock)
    : client_(base_url, std::move(settings)),
      store_(std::move(store)),
      clock_(std::move(clock)),
      registration_lock_(std::make_shared<AsyncMutex>()) {}

// ---- tokens ----

Result<std::optional<std::string>> AuthSession::valid_access_token() const {
  auto stored = store_->get("access_token");
  // A store failure or no stored token is handed back as is.
  if (!stored || !*stored) return stored;
  const std::string_view token = **stored;
  // A token without a dot is treated as absent, not as an error, so access_token goes on to
  // refresh.
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::optional<std::string>{};
  std::string_view payload = token.substr(first_dot + 1);
  // The payload is the JWT's middle segment: for "h.p.s" it is "p", and for "h.p" everything after
  // the dot.
  payload = payload.substr(0, payload.find('.'));
  auto decoded = text::base64_decode(payload, text::Base64::UrlSafe, false);
  // Tried unpadded first, then padded, so both encodings of the payload are accepted.
  if (!decoded) decoded = text::base64_decode(payload, text::Base64::UrlSafe, true);
  if (!decoded) return std::optional<std::string>{};
  const std::string_view claims(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  // Seconds since the epoch from the session's clock, compared with the claims' expiry.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
  if (jwt_exp_passed(claims, now)) return std::optional<std::string>{};
  return stored;
}

asio::awaitable<Result<std::string>> AuthSession::access_token() const {
  auto valid = valid_access_token();
  if (!valid) co_return std::unexpected(valid.error());
  if (*valid) co_return std::move(**valid);
  // The second check under the lock matters: a task that waited here while another refreshed finds
  // the newly stored token valid and returns it instead of refreshing again.
  auto guard = co_await REFRESH_LOCK.lock();
  valid = valid_access_token();
  if (!valid) co_return std::unexpected(valid.error());
  if (*valid) co_return std::move(**valid);
  auto refreshed = co_await refresh_locked();
  if (!refreshed) co_return std::unexpected(refreshed.error());
  co_return std::move(refreshed->access_token);
}

// Callers must hold REFRESH_LOCK; no stored refresh token means NotLoggedIn, and a failing post
// leaves the store untouched.
asio::awaitable<Result<TokenPair>> AuthSession::refresh_locked() const {
  auto refresh = store_->get("refresh_token");
  if (!refresh) co_return std::unexpected(refresh.error());
  if (!*refresh) co_return std::unexpected(IdentityError::not_logged_in());
  const Json body{{"refresh_token", **refresh}};
  auto tokens = co_await post_for_tokens(client_, "/auth/refresh", body);
  if (!tokens) co_return std::unexpected(tokens.error());

  // The coordinator may have voided the old refresh token already, so the new
  // pair is kept even when the e-mail cannot be read back; the stored e-mail
  // is then left as it is.
  std::optional<std::string> email;
  if (auto stored = store_->get("email"); stored) {
    // With no stored e-mail this is an empty string, which persist_tokens then writes; only a read
    // failure leaves email unset and the stored value untouched.
    email = stored->value_or("");
  } else {
    log.warn("could not read the stored e-mail after a token refresh: {}", stored.error().to_string());
  }
  if (auto stored = persist_tokens(*tokens, email, client_.base_url()); !stored) co_return std::unexpected(stored.error());
  co_return pair_of(*tokens);
}

Result<void> AuthSession::persist_tokens(const TokenResponse& tokens, std::optional<std::string_view> email,
                                         std::string_view coordinator_url) const {
  // Refresh token first: should the access token then fail to store, the old
  // access token is removed rather than left paired with the new refresh
  // token, and the next access_token() refreshes with the new one.
  if (auto done = store_->set("refresh_token", tokens.refresh_token); !done) return done;
  if (auto done = store_->set("access_token", tokens.access_token); !done) {
    if (auto removed = store_->remove("access_token"); !removed) {
      log.warn("could not remove the previous access token: {}", removed.error().to_string());
    }
    return done;
  }
  // A failed e-mail write returns before coordinator_url is written, though both tokens are
  // already stored.
  if (email) {
    if (auto done = store_->set("email", text::trim(*email)); !done) return done;
  }
  return store_->set("coordinator_url", coordinator_url);
}

Result<TokenPair> AuthSession::accept_tokens(const HttpResponse& response) const {
  auto tokens = token_answer(response);
  if (!tokens) return std::unexpected(tokens.error());
  // An answer without an e-mail stores an empty one.
  const std::string email = tokens->email.value_or("");
  if (auto stored = persist_tokens(*tokens, email, client_.base_url()); !stored) return std::unexpected(stored.error());
  return pair_of(*tokens);
}

asio::awaitable<Result<TokenPair>> AuthSession::token_request(std::string_view path, const nlohmann::json& body) const {
  // Tokens the coordinator issued but the store could not keep would leave
  // the sign-in spent and the host signed out.
  if (auto writable = store_->check_writable(); !writable) co_return std::unexpected(writable.error());
  auto text = compact_json(body);
  if (!text) co_return std::unexpected(text.error());
  auto response = co_await client_.send(Method::Post, path, std::move(*text));
  if (!response) co_return std::unexpected(response.error());
  co_return accept_tokens(*response);
}

bool AuthSession::is_logged_in() const {
  // A store failure counts as signed out.
  auto refresh = store_->get("refresh_token");
  return refresh && refresh->has_value();
}

Result<std::optional<std::string>> AuthSession::stored_email() const { return store_->get("email"); }

Result<std::string> AuthSession::coordinator_url() const {
  auto url = store_->get("coordinator_url");
  if (!url) return std::unexpected(url.error());
  // An absent URL is reported as NotLoggedIn.
  if (!*url) return std::unexpected(IdentityError::not_logged_in());
  return std::move(**url);
}

asio::awaitable<Result<HttpResponse>> AuthSession::authorised(Method method, std::string_view path,
                                                              std::optional<std::string> json_body) const {
  // When no token can be had, nothing is sent and that error is returned.
  auto token = co_await access_token();
  if (!token) co_return std::unexpected(token.error());
  co_return co_await client_.send(method, path, std::move(json_body), std::move(*token));
}

// ---- e-mail sign-in ----

asio::awaitable<Result<void>> AuthSession::login(std::string_view email) const {
  // The coordinator gets the trimmed, lower-cased address; the store gets only the trimmed one.
  const Json body{{"email", text::to_lower(text::trim(email))}};
  // Checked before the post, for the same reason as in token_request.
  if (auto writable = store_->check_writable(); !writable) co_return std::unexpected(writable.error());
  auto tokens = co_await post_for_tokens(client_, "/auth/login", body);
  if (!tokens) co_return std::unexpected(tokens.error());
  // The address as the caller wrote it (trimmed by persist_tokens), not the answer's.
  co_return persist_tokens(*tokens, email, client_.base_url());
}

asio::awaitable<Result<TokenPair>> force_refresh(const AuthSession& session) {
  // Unlike access_token, nothing is checked once the lock is held: a refresh always follows, even
  // if a waiter before it already refreshed.
  auto guard = co_await REFRESH_LOCK.lock();
  co_return co_await session.refresh_locked();
}

}  // namespace quillmere_identity::auth
