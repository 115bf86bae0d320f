// RTP parser: never crashes; whatever it accepts writes back to the same packet.
#include <cstdlib>

#include "quillmere_webrtc/rtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere_webrtc;
  // Bytes the parser rejects end the run; only rejection, not a crash, is allowed.
  auto first = parse_rtp({data, size});
  if (!first) return 0;
  auto again = parse_rtp(write_rtp(*first));
  // Anything accepted must still parse after it is written back.
  if (!again) std::abort();
  const auto& a = first->header;
  const auto& b = again->header;
  // Only these fields and the payload are compared, so the other header bits may differ after the
  // round trip.
  if (a.marker != b.marker || a.payload_type != b.payload_type || a.sequence_number != b.sequence_number ||
      a.timestamp != b.timestamp || a.ssrc != b.ssrc || a.csrc != b.csrc || first->payload != again->payload ||
      a.extensions.size() != b.extensions.size()) {
    std::abort();
  }
  // Extensions are compared by index, so write_rtp must keep their order.
  for (std::size_t i = 0; i < a.extensions.size(); ++i) {
    if (a.extensions[i].id != b.extensions[i].id || a.extensions[i].value != b.extensions[i].value) std::abort();
  }
  return 0;
}
