#include "quillmere_base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quillmere_base {

void secure_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Large requests may come back in parts, and a signal may interrupt one.
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("quillmere: the secure random generator failed\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> secure_random(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  secure_random(out);
  return out;
}

}  // namespace quillmere_base
