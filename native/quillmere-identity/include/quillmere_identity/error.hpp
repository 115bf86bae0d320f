#pragma once
// The one error of the identity library. Its display texts cross the bridge to
// the UI unchanged; the UI recognises an expired sign-in by "(401)" inside an
// `Api` text, so the status always sits in parentheses right after "API error ".
#include <cstdint>
#include <expected>
#include <string>

namespace quillmere_identity {

struct IdentityError {
  enum class Kind : std::uint8_t {
    Http,                  // transport failure or an undecodable success answer
    Api,                   // an answer outside 200-299
    NotLoggedIn,
    TokenStore,
    InvalidResponse,
    SessionRequestFailed,
    WebSocket,
    SignInCancelled,
    SignInFailed,
    Json,
  };

  Kind kind;
  std::string message;       // payload text; empty for the variants without one
  std::uint16_t status = 0;  // Api only

  static IdentityError http(std::string description) { return {Kind::Http, std::move(description)}; }
  static IdentityError api(std::uint16_t status, std::string body) { return {Kind::Api, std::move(body), status}; }
  static IdentityError not_logged_in() { return {Kind::NotLoggedIn, {}}; }
  static IdentityError token_store(std::string message) { return {Kind::TokenStore, std::move(message)}; }
  static IdentityError invalid_response(std::string message) { return {Kind::InvalidResponse, std::move(message)}; }
  static IdentityError session_request_failed(std::string message) {
    return {Kind::SessionRequestFailed, std::move(message)};
  }
  static IdentityError websocket(std::string message) { return {Kind::WebSocket, std::move(message)}; }
  static IdentityError sign_in_cancelled() { return {Kind::SignInCancelled, {}}; }
  static IdentityError sign_in_failed(std::string message) { return {Kind::SignInFailed, std::move(message)}; }
  static IdentityError json(std::string description) { return {Kind::Json, std::move(description)}; }

  bool is_api_status(std::uint16_t wanted) const { return kind == Kind::Api && status == wanted; }

  std::string to_string() const;
  bool operator==(const IdentityError&) const = default;
};

template <class T>
using Result = std::expected<T, IdentityError>;

}  // namespace quillmere_identity
