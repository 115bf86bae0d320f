/*
 * Fuzzes decode_ime_state: any input that decodes must re-encode, decode to the same state and
 * re-encode to identical bytes.
 */
#include "quillmere_protocol/messages.hpp"
#include "roundtrip.hpp"

using namespace quillmere_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  if (auto state = decode_ime_state(bytes)) {
    check_round_trip(*state, [](const ime::ImeStateEvent& e) { return encode(e); },
                     [](const Bytes& b) { return decode_ime_state(b); });
  }
  return 0;
}
