/*
 * Renders an IdentityError as one line of text: each kind gets a fixed prefix, Api also shows the
 * status number, and NotLoggedIn and SignInCancelled leave the message out.
 */
#include "quillmere_identity/error.hpp"

namespace quillmere_identity {

std::string IdentityError::to_string() const {
  switch (kind) {
    case Kind::Http: return "HTTP error: " + message;
    case Kind::Api: return "API error (" + std::to_string(status) + "): " + message;
    case Kind::NotLoggedIn: return "not logged in";
    case Kind::TokenStore: return "token storage error: " + message;
    case Kind::InvalidResponse: return "invalid response: " + message;
    case Kind::SessionRequestFailed: return "session request failed: " + message;
    case Kind::WebSocket: return "WebSocket error: " + message;
    case Kind::SignInCancelled: return "sign-in cancelled";
    case Kind::SignInFailed: return "sign-in failed: " + message;
    case Kind::Json: return "JSON error: " + message;
  }
  // Reached only when kind holds a value that none of the cases name; the bare message is returned
  // then.
  return message;
}

}  // namespace quillmere_identity
