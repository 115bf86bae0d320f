// PortMapper: discovery with a process-wide cache, mapping, lease renewal and close.
#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "port_map/io.hpp"
#include "port_map/method.hpp"
#include "port_map/nat_pmp.hpp"
#include "quillmere_base/log.hpp"

namespace quillmere_network::port_map {
namespace {

const quillmere_base::log::Logger log{"quillmere_network::port_map"};

namespace asio = io::asio;
using io::awaitable;
using Clock = std::chrono::steady_clock;

// ---- the discovery cache, shared by every mapper of the process ----

struct CacheEntry {
  Clock::time_point stamped;
  std::optional<Method> method;  // none: neither protocol answered
};

struct Cache {
  std::mutex mutex;
  std::map<std::string, CacheEntry> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::string cache_key(const PortMapperConfig& config, Ipv4 interface) {
  return (config.gateway ? config.gateway->to_string() : std::string("-")) + "|" + interface.to_string() + "|" +
         config.ssdp_target.to_string();
}

// ---- leftovers of an earlier run, removed once per process before the first mapping ----

struct Leftovers {
  std::mutex mutex;
  enum class Phase { Pending, Running, Done } phase = Phase::Pending;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

Leftovers& leftovers() {
  static Leftovers l;
  return l;
}

void finish_leftovers() {
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(leftovers().mutex);
    leftovers().phase = Leftovers::Phase::Done;
    waiters.swap(leftovers().waiters);
  }
  for (auto& w : waiters) asio::post(w->get_executor(), [w] { w->cancel(); });
}

awaitable<void> remove_leftovers_once(PortMapTiming timing) {
  std::shared_ptr<asio::steady_timer> waiter;
  {
    std::lock_guard lock(leftovers().mutex);
    if (leftovers().phase == Leftovers::Phase::Done) co_return;
    if (leftovers().phase == Leftovers::Phase::Running) {
      // Bounded: the clean-up itself ends within the close bound.
      waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, timing.close_bound * 2);
      leftovers().waiters.push_back(waiter);
    } else {
      leftovers().phase = Leftovers::Phase::Running;
    }
  }
  if (waiter) {
    co_await waiter->async_wait(io::use_tuple);
    co_return;
  }
  struct Finish {
    ~Finish() { finish_leftovers(); }
  } finish;  // also when the clean-up is cancelled
  co_await remove_leftover_mappings(timing);
}

// ---- open mappings ----

// What a mapping's renewal task shares with the mapper's list.
struct Mapping {
  Method method;
  SocketAddressV4 local;
  std::uint16_t external_port = 0;
  // Set when a renewal found the external port taken by another mapping: it is
  // no longer ours to renew or delete.
  std::atomic<bool> lost{false};

  MappingRecord record() const { return {method, local, external_port}; }
};

// A running renewal task, cancelled on its own strand.
struct Renewal : std::enable_shared_from_this<Renewal> {
  explicit Renewal(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  void abort() {
    asio::dispatch(strand, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
  }
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

struct Active {
  std::shared_ptr<Mapping> mapping;
  std::shared_ptr<Renewal> renewal;  // none for a permanent lease
};

awaitable<void> renew_lease(std::shared_ptr<Mapping> m, std::shared_ptr<Renewal> /*keeps the signal alive*/,
                            Clock::duration interval, PortMapTiming timing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    if (auto [ec] = co_await timer.async_wait(io::use_tuple); ec) co_return;
    // Only the port that was announced is asked for: another port would be a
    // mapping nobody knows about.
    auto renewed = co_await method_add(m->method, m->local.address, m->local.port, m->external_port, timing,
                                       /*same_port_only=*/true);
    if (renewed) continue;
    log.info("{} lease renewal for {}: {}", method_name(m->method), m->local.to_string(),
             renewed.error().into_io().to_string());
    if (renewed.error().is_upnp(718)) {
      m->lost = true;
      forget_mapping(m->record());
      log.info("{} external port {} of {} now belongs to another mapping; it is no longer renewed or removed",
               method_name(m->method), m->external_port, m->local.to_string());
      co_return;
    }
  }
}

awaitable<void> remove_mapping(Active active, PortMapTiming timing) {
  if (active.renewal) active.renewal->abort();
  const auto& m = *active.mapping;
  if (m.lost) co_return;
  if (co_await method_delete(m.method, m.local.address, m.local.port, m.external_port, timing)) {
    forget_mapping(m.record());
  }
}

}  // namespace

struct PortMapper::State {
  PortMapperConfig config;
  std::shared_ptr<RouteSource> routes;
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::vector<Active> actives;

  awaitable<std::optional<Method>> discover(Ipv4 interface);
  awaitable<std::optional<Method>> method(Ipv4 interface);
};

awaitable<std::optional<Method>> PortMapper::State::discover(Ipv4 interface) {
  std::optional<SocketAddress> server = config.gateway;
  if (!server) {
    if (auto route = default_route(*routes)) server = SocketAddress(route->gateway, nat_pmp::kServerPort);
  }
  if (server) {
    auto external = co_await nat_pmp::external_ip(*server, interface, config.timing);
    if (external) co_return Method{NatPmpMethod{*server}};
    log.debug("NAT-PMP at {}: {}", server->to_string(), external.error().to_string());
  }
  auto igd = co_await upnp::discover(interface, config.ssdp_target, config.timing);
  if (igd) co_return Method{std::move(*igd)};
  log.debug("UPnP from {}: {}", interface.to_string(), igd.error().to_string());
  log.info("no router port mapping (NAT-PMP or UPnP) from {}", interface.to_string());
  co_return std::nullopt;
}

awaitable<std::optional<Method>> PortMapper::State::method(Ipv4 interface) {
  const std::string key = cache_key(config, interface);
  {
    std::lock_guard lock(cache().mutex);
    if (auto it = cache().entries.find(key);
        it != cache().entries.end() && Clock::now() - it->second.stamped < config.timing.cache_lifetime) {
      co_return it->second.method;
    }
  }
  // Two discoveries for the same key may run at once; the later store wins.
  auto found = co_await discover(interface);
  std::lock_guard lock(cache().mutex);
  cache().entries[key] = CacheEntry{Clock::now(), found};
  co_return found;
}

PortMapper::PortMapper(PortMapperConfig config) : state_(std::make_shared<State>()) {
  state_->routes = config.routes ? config.routes : RouteSource::system();
  state_->config = std::move(config);
}

PortMapper::~PortMapper() = default;

std::shared_ptr<PortMapper> PortMapper::create(PortMapperConfig config) {
  return std::shared_ptr<PortMapper>(new PortMapper(std::move(config)));
}

bool PortMapper::closed() const { return state_->closed.load(); }

awaitable<std::optional<SocketAddressV4>> PortMapper::map(SocketAddressV4 local) {
  const auto state = state_;
  const auto& config = state->config;
  std::optional<Ipv4> interface = config.interface_ip;
  if (!interface) {
    auto route = default_route(*state->routes);
    if (!route) co_return std::nullopt;
    interface = route->interface_address;
  }
  if (state->closed) co_return std::nullopt;
  if (local.address != *interface) co_return std::nullopt;  // only the default interface faces the router

  auto method = co_await state->method(*interface);
  if (!method) co_return std::nullopt;
  co_await remove_leftovers_once(config.timing);

  const auto name = method_name(*method);
  auto added = co_await method_add(*method, local.address, local.port, local.port, config.timing);
  if (!added) {
    log.info("{} could not map {}: {}", name, local.to_string(), added.error().into_io().to_string());
    co_return std::nullopt;
  }
  const SocketAddressV4 external = added->external;
  if (config.require_public && !is_public(external.address)) {
    log.info("{} mapped {} to {}, which is not reachable from outside (another NAT in front)", name,
             local.to_string(), external.to_string());
    co_await method_delete(*method, local.address, local.port, external.port, config.timing);
    co_return std::nullopt;
  }

  Active active{std::make_shared<Mapping>(*method, local, external.port), nullptr};
  if (added->lease.count() != 0) {
    const auto ex = co_await asio::this_coro::executor;
    active.renewal = std::make_shared<Renewal>(ex);
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(added->lease) * config.timing.lease_scale / 2);
    asio::co_spawn(active.renewal->strand, renew_lease(active.mapping, active.renewal, interval, config.timing),
                   asio::bind_cancellation_slot(active.renewal->signal.slot(), [](std::exception_ptr) {}));
  }

  // Written down before it joins the list, so that close's removal also clears it.
  record_mapping(active.mapping->record());
  bool kept = false;
  {
    std::lock_guard lock(state->mutex);
    if (!state->closed) {
      state->actives.push_back(active);
      kept = true;
    }
  }
  if (!kept) {  // closed while the router was answering: this mapping is ours to remove
    co_await remove_mapping(std::move(active), config.timing);
    co_return std::nullopt;
  }
  log.info("{} opened {} → {}", name, external.to_string(), local.to_string());
  co_return external;
}

awaitable<void> PortMapper::close() {
  const auto state = state_;
  state->closed = true;
  std::vector<Active> actives;
  {
    std::lock_guard lock(state->mutex);
    actives.swap(state->actives);
  }
  if (actives.empty()) co_return;
  std::vector<awaitable<void>> removals;
  for (auto& active : actives) removals.push_back(remove_mapping(std::move(active), state->config.timing));
  // Removals still waiting at the bound are dropped; their leases run out on the router.
  co_await io::within(state->config.timing.close_bound, io::all_of(std::move(removals)));
}

}  // namespace quillmere_network::port_map
