/*
 * Sends map and unmap requests to either a UPnP gateway or a NAT-PMP server, depending on which
 * alternative the Method holds. NAT-PMP failures are wrapped in SoapError, so callers handle one
 * error type. At start-up, mappings recorded by an earlier run are taken out of the record file
 * and deleted side by side. Because they leave the file before deletion starts, each one is tried
 * only once.
 */
#include "port_map/method.hpp"

#include "port_map/io.hpp"
#include "port_map/nat_pmp.hpp"
#include "quillmere_base/log.hpp"

namespace quillmere_network::port_map {
namespace {

const quillmere_base::log::Logger log{"quillmere_network::port_map"};

using io::awaitable;
using quillmere_base::fail;
using upnp::Grant;
using upnp::SoapError;

}  // namespace

std::string_view method_name(const Method& method) {
  // Every alternative other than NatPmpMethod is reported as UPnP.
  return std::holds_alternative<NatPmpMethod>(method) ? "NAT-PMP" : "UPnP";
}

awaitable<quillmere_base::Result<Grant, SoapError>> method_add(const Method& method, Ipv4 local,
                                                               std::uint16_t internal_port,
                                                               std::uint16_t requested_external_port,
                                                               PortMapTiming timing, bool same_port_only) {
  if (const auto* igd = std::get_if<upnp::Igd>(&method)) {
    co_return co_await igd->add(local, internal_port, requested_external_port, timing, same_port_only);
  }
  const auto server = std::get<NatPmpMethod>(method).server;
  // The NAT-PMP map reply does not contain the external address, so it is asked for first. If that
  // fails, no mapping is attempted.
  auto external = co_await nat_pmp::external_ip(server, local, timing);
  if (!external) co_return fail(SoapError{std::move(external.error())});
  auto mapped = co_await nat_pmp::map_udp(server, local, internal_port, requested_external_port, timing);
  if (!mapped) co_return fail(SoapError{std::move(mapped.error())});
  // The lease is the granted lifetime in seconds, e.g. 3600 gives a 3600 s lease.
  co_return Grant{{*external, mapped->external_port}, std::chrono::seconds(mapped->lifetime_seconds)};
}

awaitable<bool> method_delete(const Method& method, Ipv4 local, std::uint16_t internal_port,
                              std::uint16_t external_port, PortMapTiming timing) {
  IoError error;
  if (const auto* igd = std::get_if<upnp::Igd>(&method)) {
    auto removed = co_await igd->remove(external_port, timing);
    if (removed) co_return true;
    // The UPnP error is converted to an IoError only so it can be logged below.
    error = removed.error().into_io();
  } else {
    auto removed = co_await nat_pmp::unmap_udp(std::get<NatPmpMethod>(method).server, local, internal_port, timing);
    if (removed) co_return true;
    error = std::move(removed.error());
  }
  log.debug("{} unmap {}: {}", method_name(method), external_port, error.to_string());
  co_return false;
}

awaitable<void> remove_leftover_mappings(PortMapTiming timing) {
  auto records = take_recorded_mappings();
  if (records.empty()) co_return;
  log.info("removing {} router port mappings left by an earlier run", records.size());
  std::vector<awaitable<void>> removals;
  for (auto& record : records) {
    // The lambda takes the record and timing as parameters by value, so each coroutine frame owns
    // its own copy after `record` is moved out.
    removals.push_back([](MappingRecord r, PortMapTiming t) -> awaitable<void> {
      co_await method_delete(r.method, r.local.address, r.local.port, r.external_port, t);
    }(std::move(record), timing));
  }
  // Deletions still running at the close bound are abandoned, and results are not checked. The
  // records are already gone from the file either way.
  co_await io::within(timing.close_bound, io::all_of(std::move(removals)));
}

}  // namespace quillmere_network::port_map
