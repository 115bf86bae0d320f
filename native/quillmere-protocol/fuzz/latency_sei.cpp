// Access units as the viewer scans them for the latency mark.
#include "quillmere_protocol/latency.hpp"
#include "roundtrip.hpp"

using namespace quillmere_protocol::latency;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> au(data, data + size);
  (void)find_latency_sei(au);
  // Round trip: a mark built from the input's first 12 bytes survives insertion
  // into any access unit that has no latency SEI of its own before its first slice.
  if (size >= 12 && !find_latency_sei(au)) {
    LatencyMark mark{0, 0};
    for (int i = 0; i < 8; ++i) mark.viewer_us = (mark.viewer_us << 8) | data[i];
    for (int i = 8; i < 12; ++i) mark.host_delay_us = (mark.host_delay_us << 8) | data[i];
    auto with_mark = au;
    insert_before_first_slice(with_mark, latency_sei_nal(mark));
    QM_FUZZ_CHECK(with_mark.size() >= au.size() + 37);
    QM_FUZZ_CHECK(find_latency_sei(with_mark) == mark);
  }
  return 0;
}
