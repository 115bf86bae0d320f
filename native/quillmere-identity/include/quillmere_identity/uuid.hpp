#pragma once
// Device and request ids: UUIDs, always written as 36 lower-case hexadecimal
// characters with hyphens (8-4-4-4-12).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillmere_identity {

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts the standard text forms: hyphenated, 32 plain digits, braced
  // "{…}" and "urn:uuid:…", letters in either case. The error is a description
  // of the fault.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const;  // lower-case, hyphenated
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool operator==(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quillmere_identity
