// Viewer input: raw compact messages and "ctrl"/"ptr" frames.
#include "quillmere_network/wire.hpp"
#include "quillmere_protocol/messages.hpp"
#include "roundtrip.hpp"

using namespace quillmere_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  if (auto event = decode_input_event(bytes)) {
    check_round_trip(*event, [](const InputEvent& e) { return encode(e); },
                     [](const Bytes& b) { return decode_input_event(b); });
  }
  // Treats the same input as a length-prefixed frame. A decoded frame is re-encoded only when the
  // encoder accepts its payload size, because decoders also take frames above MAX_FRAME_PAYLOAD.
  if (auto framed = quillmere_network::wire::decode_input_event(bytes)) {
    if (auto frame = quillmere_network::wire::encode_input_event(*framed)) {
      QM_FUZZ_CHECK(quillmere_network::wire::decode_input_event(*frame).value() == *framed);
    }
  }
  return 0;
}
