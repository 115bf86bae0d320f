#include "quillmere_network/wire.hpp"
#include "quillmere_protocol/messages.hpp"
#include "roundtrip.hpp"

using namespace quillmere_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  if (auto state = decode_ime_state(bytes)) {
    check_round_trip(*state, [](const ime::ImeStateEvent& e) { return encode(e); },
                     [](const Bytes& b) { return decode_ime_state(b); });
  }
  if (auto framed = quillmere_network::wire::decode_ime_state(bytes)) {
    QM_FUZZ_CHECK(quillmere_network::wire::decode_ime_state(quillmere_network::wire::encode_ime_state(*framed).value())
                      .value() == *framed);
  }
  if (auto payload = quillmere_network::wire::decode_frame_payload(bytes)) {
    QM_FUZZ_CHECK(payload->size() + 4 <= size);
  }
  return 0;
}
