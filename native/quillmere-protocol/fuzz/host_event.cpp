// Host events as the viewer decodes them.
#include "quillmere_protocol/messages.hpp"
#include "roundtrip.hpp"

using namespace quillmere_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  // Only inputs that decode are checked. Bytes after the message are ignored, so the re-encoding
  // is compared with itself rather than with the input.
  if (auto event = decode_host_event(bytes)) {
    check_round_trip(*event, [](const HostEvent& e) { return encode(e); },
                     [](const Bytes& b) { return decode_host_event(b); });
  }
  return 0;
}
