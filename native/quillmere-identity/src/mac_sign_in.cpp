/*
 * Builds the browser URL for an Apple or Google sign-in with a PKCE S256 challenge, and completes
 * the sign-in by exchanging the callback's code, together with the saved verifier, for a token
 * pair. for_path makes a fresh verifier that the caller must keep and later pass to
 * login_with_apple_web or login_with_google_web. The callback is checked for an error parameter
 * before its code is read.
 */
#include "quillmere_identity/mac_sign_in.hpp"

#include "quillmere_base/random.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "quillmere_identity/auth.hpp"
#include "text.hpp"

namespace quillmere_identity::mac_sign_in {

// The S256 challenge is the SHA-256 of the verifier text in URL-safe Base64 without padding; 32
// digest bytes give 43 characters.
std::string code_challenge(std::string_view verifier) {
  return text::base64_encode(text::sha256(verifier), text::Base64::UrlSafe, false);
}

Result<WebSignIn> WebSignIn::for_path(std::string_view base_url, std::string_view path, std::string_view redirect_uri) {
  WebSignIn start;
  // 32 random bytes encode to 43 unpadded URL-safe characters, within the 43 to 128 that RFC 7636
  // allows for a verifier.
  start.code_verifier = text::base64_encode(quillmere_base::secure_random(32), text::Base64::UrlSafe, false);
  const std::string challenge = code_challenge(start.code_verifier);

  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Trailing slashes were stripped above, so a base "x/" and a path "/p" join as "x/p".
  const std::string joined = std::string(base_url) + std::string(path);
  auto parsed = boost::urls::parse_absolute_uri(joined);
  // A base without a scheme fails parse_absolute_uri and comes back as a sign-in failure instead
  // of a malformed link.
  if (!parsed) return std::unexpected(IdentityError::sign_in_failed("coordinator URL: " + parsed.error().message()));

  // A query already in the base or path is kept, and the PKCE parameters are appended after it.
  std::string query = parsed->has_query() ? std::string(parsed->encoded_query()) : std::string();
  if (!query.empty()) query += '&';
  query += "redirect_uri=" + text::form_urlencode(redirect_uri);
  query += "&code_challenge=" + text::form_urlencode(challenge);
  // The coordinator must know the challenge is S256: RFC 7636 makes a request
  // without the method mean "plain", which would not match the verifier.
  query += "&code_challenge_method=S256";
  boost::urls::url url(*parsed);
  // The parameters are already escaped by form_urlencode, so the query is set as encoded text and
  // is not escaped a second time.
  url.set_encoded_query(query);
  start.url = std::string(url.buffer());
  return start;
}

Result<WebSignIn> WebSignIn::apple(std::string_view base_url, std::string_view redirect_uri) {
  return for_path(base_url, kAppleStartPath, redirect_uri);
}

Result<WebSignIn> WebSignIn::google(std::string_view base_url, std::string_view redirect_uri) {
  return for_path(base_url, kGoogleStartPath, redirect_uri);
}

}  // namespace quillmere_identity::mac_sign_in

namespace quillmere_identity::auth {

boost::asio::awaitable<Result<TokenPair>> AuthSession::web_exchange(std::string_view callback_url,
                                                                     std::string_view verifier,
                                                                     std::string_view exchange_path) const {
  // A malformed callback gives an error, an absent parameter gives an empty optional, and
  // otherwise the value is returned.
  auto error = mac_sign_in::callback_param(callback_url, "error");
  if (!error) co_return std::unexpected(IdentityError::sign_in_failed("callback: " + error.error()));
  if (*error) {
    // Only the exact value "cancelled" maps to SignInCancelled; any other error value becomes the
    // failure message.
    if (**error == "cancelled") co_return std::unexpected(IdentityError::sign_in_cancelled());
    co_return std::unexpected(IdentityError::sign_in_failed(std::move(**error)));
  }
  auto code = mac_sign_in::callback_param(callback_url, "code");
  // A malformed callback and an absent code are both reported as no code.
  if (!code || !*code) co_return std::unexpected(IdentityError::sign_in_failed("no code in callback"));
  nlohmann::json body = nlohmann::json::object();
  body["code"] = std::move(**code);
  body["code_verifier"] = std::string(verifier);
  // The verifier must be the one whose challenge went into the start URL; the code and verifier go
  // to the provider's exchange path.
  co_return co_await token_request(exchange_path, body);
}

boost::asio::awaitable<Result<TokenPair>> AuthSession::login_with_apple_web(std::string_view callback_url,
                                                                            std::string_view code_verifier) const {
  return web_exchange(callback_url, code_verifier, mac_sign_in::kAppleExchangePath);
}

boost::asio::awaitable<Result<TokenPair>> AuthSession::login_with_google_web(std::string_view callback_url,
                                                                             std::string_view code_verifier) const {
  return web_exchange(callback_url, code_verifier, mac_sign_in::kGoogleExchangePath);
}

}  // namespace quillmere_identity::auth
