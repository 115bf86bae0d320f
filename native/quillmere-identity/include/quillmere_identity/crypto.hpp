#pragma once
// The device key (Ed25519, RFC 8032) and the text a session answer signs.
// Keys and signatures travel as standard Base64 with "=" padding: a public key
// and a seed are 44 characters, a signature 88.
#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere_identity/uuid.hpp"

namespace quillmere_identity::crypto {

class DeviceKeypair {
 public:
  // A new key from 32 bytes of the system's secure random source.
  static DeviceKeypair generate();
  // The stored form: the seed in Base64, surrounding white space allowed. The
  // error is the Base64 decoder's description, or "device key must be 32 bytes".
  static std::expected<DeviceKeypair, std::string> from_stored(std::string_view text);

  DeviceKeypair(const DeviceKeypair& other);
  DeviceKeypair& operator=(const DeviceKeypair& other);
  ~DeviceKeypair();  // overwrites the seed

  std::string public_key_base64() const;
  std::string private_key_base64() const;  // the seed: a secret, never for logs
  // The 64-byte pure Ed25519 signature of the message, in Base64.
  std::string sign_base64(std::span<const std::uint8_t> message) const;
  std::string sign_base64(std::string_view message) const;

  // `DeviceKeypair { public_key: "<base64>", .. }`; the seed never appears.
  std::string debug_string() const;

 private:
  explicit DeviceKeypair(const std::array<std::uint8_t, 32>& seed);
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_key_{};
};

std::ostream& operator<<(std::ostream& out, const DeviceKeypair& key);

// The tag line that opens every signed session answer of this format (28 bytes).
inline constexpr std::string_view kSessionRespondTag = "quillmere-session-respond-v1";

// Six lines joined by "\n" (none after the last): the tag, the request id
// (lower-case, hyphenated), "true"/"false", then the control address, the
// media address and the session key, each empty when absent.
std::string session_respond_message(const Uuid& request_id, bool approved,
                                     const std::optional<std::string>& control_addr,
                                     const std::optional<std::string>& media_addr,
                                     const std::optional<std::string>& session_key);

}  // namespace quillmere_identity::crypto
