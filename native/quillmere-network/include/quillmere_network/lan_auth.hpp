#pragma once
// LAN session keys. An approval makes a 32-byte key, registers it for a while
// and hands its hex form to the viewer through the coordinator. On the LAN the
// viewer names the key by its id and proves it holds it with HMAC-SHA-256 tags
// bound to the connection's challenge nonce; the key itself never crosses the LAN.
// The tag formats and the purpose labels are described in docs/lan-signalling.md.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quillmere_base/clock.hpp"

namespace quillmere_network::lan_auth {

enum class MacPurpose : std::uint8_t { Auth, Offer, Answer };

// The ASCII label bound into every MAC of the purpose (18, 19 and 20 bytes).
std::string_view mac_label(MacPurpose purpose);

class SessionKey {
 public:
  static constexpr std::size_t kBytes = 32;
  using Mac = std::array<std::uint8_t, 32>;

  // 32 bytes from OpenSSL's secure generator.
  static SessionKey generate();
  // 64 hex digits, white space around them allowed. Errors: "session key: {}"
  // with the decoder's text, "session key must be 32 bytes".
  static std::expected<SessionKey, std::string> from_hex(std::string_view text);
  explicit SessionKey(const std::array<std::uint8_t, kBytes>& bytes) : bytes_(bytes) {}

  std::string to_hex() const;  // 64 lower-case digits, first byte first
  std::string id() const;      // first 8 bytes of SHA-256(key), 16 lower-case digits
  // HMAC-SHA-256 over len64be(label) label len64be(first) first len64be(second) second.
  Mac mac(MacPurpose purpose, std::string_view first, std::string_view second) const;
  std::string tag(MacPurpose purpose, std::string_view first, std::string_view second) const;
  // Hex of either case; compared in constant time; a malformed tag is a wrong one.
  bool verify(MacPurpose purpose, std::string_view first, std::string_view second, std::string_view tag) const;
  // "SessionKey(<id>)": what logs show; the key bytes never appear.
  std::string debug_string() const;

  const std::array<std::uint8_t, kBytes>& bytes() const { return bytes_; }
  bool operator==(const SessionKey&) const = default;

 private:
  std::array<std::uint8_t, kBytes> bytes_;
};

// Registers the key until now + ttl, first dropping expired entries and any
// earlier entry of the same key.
void authorize_session_key(const SessionKey& key, std::chrono::nanoseconds ttl);
// The registered, unexpired key whose id is exactly `id`.
std::optional<SessionKey> authorized_key(std::string_view id);
// Forgets every registered key.
void revoke_session_keys();
// A fresh challenge nonce: 16 random bytes as 32 lower-case hex digits.
std::string new_nonce();

namespace registry {
// The clock expiry is measured on (the system clock unless a test sets another).
void set_clock(std::shared_ptr<quillmere_base::Clock> clock);
// Entries held, expired ones included until the next authorisation.
std::size_t size();
}  // namespace registry

}  // namespace quillmere_network::lan_auth

template <>
struct fmt::formatter<quillmere_network::lan_auth::SessionKey> : fmt::formatter<std::string> {
  auto format(const quillmere_network::lan_auth::SessionKey& key, format_context& ctx) const {
    return fmt::formatter<std::string>::format(key.debug_string(), ctx);
  }
};
