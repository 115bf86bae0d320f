/*
 * Parses a UUID from 32 bare hex digits, the 36-character hyphenated form, that form in braces or
 * behind a urn:uuid: prefix, and prints the 16 bytes back as lowercase hyphenated text.
 */
#include "quillmere_identity/uuid.hpp"

#include "quillmere_base/hex.hpp"

#include "text.hpp"

namespace quillmere_identity {

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return std::unexpected("invalid UUID length " + std::to_string(text.size()) +
                           ": expected 32 digits or the 36-character hyphenated form");
  }
  std::array<std::uint8_t, 16> bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Hyphens must sit exactly at the 8-4-4-4-12 boundaries; a hyphen anywhere else fails as a bad
    // character.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::unexpected("invalid UUID: expected '-' at position " + std::to_string(i + 1));
      continue;
    }
    const int value = quillmere_base::hex::digit_value(c);
    if (value < 0) return std::unexpected("invalid UUID character at position " + std::to_string(i + 1));
    // Even digits fill the high nibble, odd ones the low: "ab" gives 0xa0, then 0xab. Hyphens are
    // skipped without counting, so digit ends at 32 in both forms.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
    ++digit;
  }
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 layout in lowercase
    // whatever case was parsed.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0f]);
  }
  return out;
}

}  // namespace quillmere_identity
