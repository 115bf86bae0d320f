// A router's HTTP response: status, headers, body. Reading it in pieces must give
// the same completeness as reading it whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere_network/port_map_upnp.hpp"

using namespace quillmere_network::port_map;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % (size);  // where the first piece ends
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto response = upnp::parse_response(bytes);
  if (response) {
    (void)upnp::tag(response->body, "errorCode");
  } else if (response.error().to_string().empty()) {
    std::abort();
  }

  upnp::ResponseScanner scanner;
  const std::size_t first = cut < bytes.size() ? cut : bytes.size();
  scanner.add(bytes.substr(0, first));
  scanner.add(bytes.substr(first));
  if (scanner.complete() != upnp::complete(bytes)) std::abort();
  (void)upnp::header(upnp::decode_lossy(bytes), "location");
  return 0;
}
