#pragma once
// Browser sign-in with a PKCE proof key (RFC 7636, S256): the start URL on the
// coordinator and the reading of the callback URL. The library keeps no
// state between start and exchange; the caller holds the verifier.
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_identity/error.hpp"

namespace quillmere_identity::mac_sign_in {

inline constexpr std::string_view kAppleStartPath = "/auth/apple/web/start";
inline constexpr std::string_view kGoogleStartPath = "/auth/google/web/start";
inline constexpr std::string_view kAppleExchangePath = "/auth/apple/web/exchange";
inline constexpr std::string_view kGoogleExchangePath = "/auth/google/web/exchange";
inline constexpr std::string_view kRedirectUri = "quillmere-host://auth";
inline constexpr std::string_view kCallbackScheme = "quillmere-host";

struct WebSignIn {
  std::string code_verifier;  // 43 URL-safe Base64 characters
  std::string url;

  static Result<WebSignIn> apple(std::string_view base_url, std::string_view redirect_uri);
  static Result<WebSignIn> google(std::string_view base_url, std::string_view redirect_uri);
  static Result<WebSignIn> for_path(std::string_view base_url, std::string_view path, std::string_view redirect_uri);
};

// The S256 challenge of a verifier: URL-safe Base64 (no padding) of the
// SHA-256 of the verifier's text.
std::string code_challenge(std::string_view verifier);

// The value of the first query parameter named `name` (form-decoded), or none.
// `url` must be a URL with a scheme (a fragment is allowed and not searched);
// the error is the parser's description.
std::expected<std::optional<std::string>, std::string> callback_param(std::string_view url, std::string_view name);

}  // namespace quillmere_identity::mac_sign_in
