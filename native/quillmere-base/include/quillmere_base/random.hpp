#pragma once
// Cryptographically secure random bytes for keys, nonces and credentials.
#include <cstdint>
#include <span>
#include <vector>

namespace quillmere_base {

// Fills `out` from the kernel's generator. Ends the process when the
// generator fails: a key or nonce made without it would be guessable.
void secure_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> secure_random(std::size_t count);

}  // namespace quillmere_base
