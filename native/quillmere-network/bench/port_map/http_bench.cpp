// Reading a router's HTTP answer: the scanner sees each 4 KiB piece once, so a
// response costs time linear in its size however it is cut.
#include <string>

#include <benchmark/benchmark.h>

#include "quillmere_network/port_map_upnp.hpp"

namespace {

using namespace quillmere_network::port_map;

std::string description(std::size_t services) {
  std::string xml = "<?xml version=\"1.0\"?><root><device><serviceList>";
  for (std::size_t i = 0; i < services; ++i) {
    xml += "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
           "<controlURL>/ctl/L3F</controlURL></service>";
  }
  xml += "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>";
  return xml;
}

std::string chunked_response(const std::string& body) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const auto piece = body.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    r += size + piece + "\r\n";
  }
  return r + "0\r\n\r\n";
}

// Pieces of 4 KiB through the scanner, then the parse and the service lookup.
void BM_ReadDescription(benchmark::State& state) {
  const std::string response = chunked_response(description(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    upnp::ResponseScanner scanner;
    for (std::size_t at = 0; at < response.size() && !scanner.complete(); at += upnp::kHttpReadPiece) {
      scanner.add(std::string_view(response).substr(at, upnp::kHttpReadPiece));
    }
    auto parsed = upnp::parse_response(scanner.bytes());
    auto target = upnp::control_target(parsed->body);
    benchmark::DoNotOptimize(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.size()));
  state.counters["response_bytes"] = static_cast<double>(response.size());
}
// A typical description (~3 KiB) up to one near the 256 KiB cap.
BENCHMARK(BM_ReadDescription)->Arg(20)->Arg(200)->Arg(1800);

}  // namespace
