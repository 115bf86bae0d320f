#pragma once
// Hexadecimal text of bytes, as ids, nonces and digests are written.
#include <cstdint>
#include <span>
#include <string>

namespace quillmere_base::hex {

// Two lower-case digits per byte.
std::string lower(std::span<const std::uint8_t> bytes);
// The value of a hexadecimal digit in either case, or -1.
int digit_value(char c);

}  // namespace quillmere_base::hex
