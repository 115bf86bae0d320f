/*
 * Finds the IPv4 default gateway and pairs it with the local address of the interface that reaches
 * it. parse_proc_net_route scans a text route table with one header line and whitespace-separated
 * hex fields. It keeps the up, gateway, all-zero destination and mask row with the lowest metric.
 * default_route reads that table from a RouteSource and looks up the chosen interface among the
 * source's addresses. parse_route_get instead reads "gateway:" and "interface:" lines from
 * key-value route output.
 */
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "quillmere_network/port_map_route.hpp"
#include "port_map/text.hpp"

namespace quillmere_network::port_map {
namespace {

using text::for_each_line;
using text::trim;

// Hex without a leading '+', e.g. "0100A8C0" gives 0x0100A8C0; any non-hex character or a value
// over 32 bits gives none.
std::optional<std::uint32_t> hex32(std::string_view s) { return text::parse_unsigned<std::uint32_t>(s, 16, false); }

// "key: value" lookup: the first line that starts with the key followed by ':'.
std::optional<std::string> route_value(std::string_view output, std::string_view key) {
  std::optional<std::string> found;
  for_each_line(output, [&](std::string_view line) {
    line = trim(line);
    if (!line.starts_with(key)) return true;
    std::string_view rest = trim(line.substr(key.size()));
    if (!rest.starts_with(':')) return true;
    found = std::string(trim(rest.substr(1)));
    // Stops at the first match, so later lines with the same key are ignored.
    return false;
  });
  return found;
}

}  // namespace

std::optional<RouteEntry> parse_proc_net_route(std::string_view table) {
  constexpr std::uint32_t kUp = 0x1, kGateway = 0x2;
  std::optional<RouteEntry> best;
  // Only compared once best holds a row, so the first qualifying row always wins its way in.
  std::uint32_t best_metric = std::numeric_limits<std::uint32_t>::max();
  bool header = true;
  for_each_line(table, [&](std::string_view line) {
    // The first line is skipped whatever it contains.
    if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask …"
      header = false;
      return true;
    }
    std::vector<std::string_view> fields;
    while (true) {
      line = trim(line);
      if (line.empty()) break;
      const auto end = line.find_first_of(" \t");
      fields.push_back(line.substr(0, end));
      if (end == std::string_view::npos) break;
      line = line.substr(end);
    }
    // Rows too short to reach the Mask column, or with any unparsable field, are skipped rather
    // than failing the whole table.
    if (fields.size() < 8) return true;
    const auto destination = hex32(fields[1]), gateway = hex32(fields[2]), flags = hex32(fields[3]),
               mask = hex32(fields[7]);
    const auto metric = text::parse_unsigned<std::uint32_t>(fields[6], 10, false);
    if (!destination || !gateway || !flags || !mask || !metric) return true;
    if (*destination != 0 || *mask != 0 || (*flags & (kUp | kGateway)) != (kUp | kGateway)) return true;
    // The comparison is >=, so on equal metrics the earlier row stays.
    if (best && *metric >= best_metric) return true;
    // The kernel prints the address as a host-order word of its network-order bytes.
    boost::asio::ip::address_v4::bytes_type bytes;
    // On a little-endian host, "0100A8C0" parses to 0x0100A8C0, whose memory bytes C0 A8 00 01
    // give 192.168.0.1.
    std::memcpy(bytes.data(), &*gateway, bytes.size());
    best = RouteEntry{boost::asio::ip::address_v4(bytes), std::string(fields[0])};
    best_metric = *metric;
    return true;
  });
  return best;
}

// Fails unless both keys are present and the gateway text parses as a dotted IPv4 address.
std::optional<RouteEntry> parse_route_get(std::string_view output) {
  auto gateway_text = route_value(output, "gateway");
  if (!gateway_text) return std::nullopt;
  boost::system::error_code ec;
  auto gateway = boost::asio::ip::make_address_v4(*gateway_text, ec);
  if (ec) return std::nullopt;
  auto interface = route_value(output, "interface");
  if (!interface) return std::nullopt;
  return RouteEntry{gateway, std::move(*interface)};
}

std::optional<DefaultRoute> default_route(RouteSource& source) {
  auto table = source.route_table();
  if (!table) return std::nullopt;
  auto entry = parse_proc_net_route(*table);
  if (!entry) return std::nullopt;
  // Interface names must match exactly; the first IPv4 address on it is used, and none found means
  // no route.
  for (const auto& a : source.interface_addresses()) {
    if (a.name == entry->interface && a.address.is_v4()) return DefaultRoute{entry->gateway, a.address.to_v4()};
  }
  return std::nullopt;
}

}  // namespace quillmere_network::port_map
