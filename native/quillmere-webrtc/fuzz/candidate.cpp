// Candidate lines: parsing never crashes, and an accepted line formats back
// into a line that parses to the same candidate.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ice/candidate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere_webrtc::ice;
  auto first = parse_candidate({reinterpret_cast<const char*>(data), size});
  if (!first) return 0;
  auto again = parse_candidate(format_candidate(*first));
  if (!again || !(*again == *first)) std::abort();
  return 0;
}
