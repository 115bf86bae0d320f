// "ctrl" and "ptr" frames as either end reads them: whatever decodes encodes
// again to a frame that decodes to the same message.
#include <cstdint>
#include <cstdlib>

#include "quillmere_network/wire.hpp"

using namespace quillmere_network;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quillmere_protocol::ByteView bytes(data, size);
  if (auto input = wire::decode_input_event(bytes)) {
    if (auto frame = wire::encode_input_event(*input)) check(wire::decode_input_event(*frame).value() == *input);
  }
  if (auto host = wire::decode_host_event(bytes)) {
    if (auto frame = wire::encode_host_event(*host)) check(wire::decode_host_event(*frame).value() == *host);
  }
  if (auto ime = wire::decode_ime_state(bytes)) {
    check(wire::decode_ime_state(wire::encode_ime_state(*ime).value()).value() == *ime);
  }
  if (auto payload = wire::decode_frame_payload(bytes)) check(payload->size() + 4 <= size);
  return 0;
}
