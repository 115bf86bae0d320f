// Every text frame the coordinator could send on the signalling listener's
// connection: decoding never fails loudly, and a session request that decodes
// carries ids in their canonical form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/signaling_listener.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = quillmere_host_core::api::host::decode_session_request(text);
  if (request && request->request_id.to_string().size() != 36) std::abort();
  return 0;
}
