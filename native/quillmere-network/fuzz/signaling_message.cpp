// The LAN signalling message reader on arbitrary text; whatever reads must write
// back to a text that reads as the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere_network/signaling.hpp"

using namespace quillmere_network::signaling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = parse_signaling_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  auto again = parse_signaling_message(to_json(*message));
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
