// DCEP messages: parsing never crashes, and an accepted OPEN encodes back to
// the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "sctp/dcep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere_webrtc::dcep;
  std::span<const std::uint8_t> input(data, size);
  auto message = parse(input);
  if (!message) return 0;
  if (const auto* open = std::get_if<Open>(&*message)) {
    const auto bytes = encode(*open);
    if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  }
  return 0;
}
