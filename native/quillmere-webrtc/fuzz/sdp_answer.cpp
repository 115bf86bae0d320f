// The answer parser on arbitrary text: never crashes or leaks; what it accepts
// has credentials, a fingerprint and at least one m-line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdp/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = quillmere_webrtc::sdp::parse_answer({reinterpret_cast<const char*>(data), size});
  if (answer && (answer->ice_ufrag.empty() || answer->fingerprints.empty() || answer->media.empty())) std::abort();
  return 0;
}
