// The coordinator message readers on arbitrary text; a payload that reads must
// write back to a text that reads as the same payload.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere_network/cloud_signaling.hpp"

using namespace quillmere_network::cloud_signaling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_server_message(text);
  if (auto envelope = read_envelope(text)) {
    if (Uuid::parse(envelope->from_device_id.to_string()) != envelope->from_device_id) std::abort();
  }
  if (auto payload = read_payload(text)) {
    auto again = read_payload(write_payload(*payload));
    if (!again || !(*again == *payload)) std::abort();
  }
  return 0;
}
