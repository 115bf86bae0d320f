// A device description or SOAP reply: element text, the WAN service it names, and
// the URLs inside it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere_network/port_map_upnp.hpp"

using namespace quillmere_network::port_map;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"errorCode", "NewExternalIPAddress", "serviceType", "controlURL"}) {
    if (auto text = upnp::tag(xml, name); text && text->size() > xml.size()) std::abort();
  }
  if (auto target = upnp::control_target(xml)) {
    if (target->absolute) {
      (void)upnp::url_parts(*target->absolute);
    } else if (!target->path.starts_with('/')) {
      std::abort();
    }
  }
  if (auto parts = upnp::url_parts(xml); parts && !parts->path.starts_with('/')) std::abort();
  return 0;
}
