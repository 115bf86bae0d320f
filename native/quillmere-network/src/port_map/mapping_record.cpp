// The record of open router mappings. A permanent UPnP lease outlives a crashed
// host, so each mapping is written down while it is open and the next start
// deletes whatever is still listed.
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "port_map/method.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_base/paths.hpp"

namespace quillmere_network::port_map {
namespace {

const quillmere_base::log::Logger log{"quillmere_network::port_map"};

using nlohmann::json;

// A function-local static, created on first use; it guards every read, change and write of the
// file made from this process.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

// Returns none when there is no state directory, and then every update does nothing.
std::optional<std::filesystem::path> record_file() {
  auto dir = quillmere_base::paths::state_dir();
  if (!dir) return std::nullopt;
  return *dir / "port-mappings.json";
}

// Addresses are stored as text. The method key decides which of the other keys appear.
json to_json(const MappingRecord& r) {
  json j{{"local", r.local.address.to_string()}, {"local_port", r.local.port}, {"external_port", r.external_port}};
  if (const auto* igd = std::get_if<upnp::Igd>(&r.method)) {
    j["method"] = "UPnP";
    j["control_address"] = igd->control_address.address.to_string();
    j["control_port"] = igd->control_address.port;
    j["control_path"] = igd->control_path;
    j["service_type"] = igd->service_type;
  } else {
    const auto& server = std::get<NatPmpMethod>(r.method).server;
    j["method"] = "NAT-PMP";
    j["server"] = server.address.to_string();
    j["server_port"] = server.port;
  }
  return j;
}

// A missing key or a value of the wrong type throws from at or get, so the entry is dropped. Any
// method other than "UPnP" is read as NAT-PMP. A service type not listed in upnp::kServiceTypes
// also drops the entry.
std::optional<MappingRecord> from_json(const json& j) {
  try {
    MappingRecord r;
    r.local = {Ipv4::from_string(j.at("local").get<std::string>()), j.at("local_port").get<std::uint16_t>()};
    r.external_port = j.at("external_port").get<std::uint16_t>();
    if (j.at("method") == "UPnP") {
      const auto type = j.at("service_type").get<std::string>();
      const auto* known = std::find(std::begin(upnp::kServiceTypes), std::end(upnp::kServiceTypes), type);
      if (known == std::end(upnp::kServiceTypes)) return std::nullopt;
      r.method = upnp::Igd{j.at("control_path").get<std::string>(),
                           {Ipv4::from_string(j.at("control_address").get<std::string>()),
                            j.at("control_port").get<std::uint16_t>()},
                           *known};
    } else {
      r.method = NatPmpMethod{{boost::asio::ip::make_address(j.at("server").get<std::string>()),
                               j.at("server_port").get<std::uint16_t>()}};
    }
    return r;
  } catch (const std::exception&) {
    return std::nullopt;  // a damaged entry is skipped
  }
}

std::vector<MappingRecord> read_records(const std::filesystem::path& file) {
  std::vector<MappingRecord> records;
  std::ifstream in(file);
  if (!in) return records;
  // Parsed without exceptions. A damaged file gives a non-array value and an empty list, so the
  // next write replaces it.
  const json list = json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return records;
  for (const auto& entry : list) {
    if (auto r = from_json(entry)) records.push_back(std::move(*r));
  }
  return records;
}

void write_records(const std::filesystem::path& file, const std::vector<MappingRecord>& records) {
  std::error_code ec;
  // An empty list deletes the file instead of writing "[]".
  if (records.empty()) {
    std::filesystem::remove(file, ec);
    return;
  }
  std::filesystem::create_directories(file.parent_path(), ec);
  json list = json::array();
  for (const auto& r : records) list.push_back(to_json(r));
  const auto temp = std::filesystem::path(file).concat(".tmp");
  {
    std::ofstream out(temp, std::ios::trunc);
    out << list.dump();
    // If writing fails, the file keeps its old list.
    if (!out.flush()) {
      log.warn("cannot write {}", file.string());
      return;
    }
  }
  std::filesystem::rename(temp, file, ec);  // a reader sees the old list or the new one
  if (ec) log.warn("cannot write {}: {}", file.string(), ec.message());
}

// The lock is held across the read, the change and the write, so two updates from this process
// cannot lose each other's entries.
template <class F>
void update(F&& change) {
  auto file = record_file();
  if (!file) return;
  std::lock_guard lock(file_mutex());
  auto records = read_records(*file);
  change(records);
  write_records(*file, records);
}

}  // namespace

void record_mapping(const MappingRecord& record) {
  update([&](std::vector<MappingRecord>& records) { records.push_back(record); });
}

void forget_mapping(const MappingRecord& record) {
  // std::erase removes every entry equal to the record, duplicates included.
  update([&](std::vector<MappingRecord>& records) { std::erase(records, record); });
}

std::vector<MappingRecord> take_recorded_mappings() {
  std::vector<MappingRecord> taken;
  // After the swap the stored list is empty, so write_records deletes the file.
  update([&](std::vector<MappingRecord>& records) { taken.swap(records); });
  return taken;
}

}  // namespace quillmere_network::port_map
