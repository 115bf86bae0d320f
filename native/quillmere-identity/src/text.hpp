#pragma once
// Text and byte helpers shared by the identity modules.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere_identity::text {

using Bytes = std::vector<std::uint8_t>;

// Removes leading and trailing Unicode White_Space from UTF-8 text.
std::string_view trim(std::string_view text);
// Unicode lower case of UTF-8 text (simple case mapping); invalid bytes stay.
std::string to_lower(std::string_view text);

enum class Base64 { Standard, UrlSafe };
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 alphabet, bool pad);
// Strict decoding: padding exactly as the encoder writes it (required when
// `padded`, refused otherwise) and no bits set after the last whole byte.
std::expected<Bytes, std::string> base64_decode(std::string_view text, Base64 alphabet, bool padded);

std::array<std::uint8_t, 32> sha256(std::string_view data);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);

// A JSON reader's error description without the input excerpt the reader
// quotes ("last read: '…'"), which can hold a piece of a token.
std::string json_error_text(std::string_view what);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quillmere_identity::text
