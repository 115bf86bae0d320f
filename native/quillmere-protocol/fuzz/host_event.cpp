// Host events as the viewer decodes them, raw and framed.
#include "quillmere_network/wire.hpp"
#include "quillmere_protocol/messages.hpp"
#include "roundtrip.hpp"

using namespace quillmere_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  if (auto event = decode_host_event(bytes)) {
    check_round_trip(*event, [](const HostEvent& e) { return encode(e); },
                     [](const Bytes& b) { return decode_host_event(b); });
  }
  if (auto framed = quillmere_network::wire::decode_host_event(bytes)) {
    if (auto frame = quillmere_network::wire::encode_host_event(*framed)) {
      QM_FUZZ_CHECK(quillmere_network::wire::decode_host_event(*frame).value() == *framed);
    }
  }
  return 0;
}
