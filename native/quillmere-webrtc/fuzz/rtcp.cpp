// RTCP compound parser: never crashes; the reports it reads write back to the same reports.
#include <cstdlib>

#include "quillmere_webrtc/rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere_webrtc;
  auto parsed = parse_rtcp({data, size});
  if (!parsed) return 0;
  std::vector<RtcpPacket> typed;
  for (auto& p : *parsed) {
    if (!std::holds_alternative<OtherRtcp>(p)) typed.push_back(std::move(p));
  }
  if (typed.empty()) return 0;
  auto again = parse_rtcp(write_rtcp(typed));
  if (!again || *again != typed) std::abort();
  return 0;
}
