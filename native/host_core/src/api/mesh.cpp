// The background mesh: registration, the presence and signalling tasks, and
// the sleep watch with its wake and dark-wake handling.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/signaling_listener.hpp"
#include "async/signals.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_host_core/api/host.hpp"
#include "quillmere_identity/refresh.hpp"

namespace quillmere_host_core::api::host {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using quillmere_identity::Uuid;
using quillmere_identity::auth::AuthSession;

namespace {

const quillmere_base::log::Logger log{"quillmere_host_core::api::host"};

// Counts a mesh task's loop as running for as long as its frame lives.
// True once the task running the caller was aborted: what its last wait
// returned then is no outcome to act on (an old mesh's presence must not mark
// the new one offline).
asio::awaitable<bool> aborted() {
  // Any cancellation type other than none counts as aborted.
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Adds one to the shared count on construction and removes it on destruction. Copying is deleted,
// so each task frame counts exactly once.
struct Running {
  explicit Running(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) { this->count->fetch_add(1); }
  ~Running() { count->fetch_sub(1); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  std::shared_ptr<std::atomic<int>> count;
};

}  // namespace

bool SleepWatch::woke(quillmere_base::Clock::WallTime now) {
  // previous_ moves on every call, so a single jump is reported once. For example, with ticks
  // seconds apart, the first tick after a long sleep sees a gap of hours and returns true, and the
  // next tick sees only the tick period again.
  const auto gap = now - previous_;
  previous_ = now;
  return gap >= kWakeGap;
}

// Called from the system sleep notification registered in start_mesh_background. Presence and
// signalling react to it through sleep_announced.
void HostEngine::mark_asleep() { asleep_->set(true); }

bool HostEngine::asleep() const { return asleep_->get(); }

// Returns when asleep_ is false or when awake_limit has passed, whichever comes first; the ||
// operator cancels the other wait.
asio::awaitable<void> HostEngine::wait_until_awake() {
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(parts_.timing.awake_limit);
  auto awake = asleep_->until(false);
  auto expired = limit.async_wait(asio::use_awaitable);
  const auto first = co_await (std::move(awake) || std::move(expired));
  // Marked asleep this long without sleeping: the machine stayed up after all.
  if (first.index() == 1) asleep_->set(false);
}

asio::awaitable<void> HostEngine::sleep_announced() { co_await asleep_->until(true); }

// A dark wake counts as idle only when no viewer is connected and the displays are asleep.
bool HostEngine::idle_dark_wake() { return !parts_.viewers.is_viewer_connected() && parts_.power.displays_asleep(); }

asio::awaitable<ApiResult<std::string>> HostEngine::start_mesh_background(OptionalText coordinator_url,
                                                                          OptionalText device_name) {
  init_logging();
  const AuthSession session = parts_.session(coordinator_url);
  // Checked before registering, because without tokens there is nothing to refresh.
  if (!session.is_logged_in()) co_return std::unexpected(std::string("not logged in"));
  const std::string name = device_name.value_or(default_hostname());

  const auto platform = quillmere_identity::device::kThisPlatform;
  auto registered = co_await session.register_this_device(name, platform, "host");
  // Only a 401 triggers the refresh; any other error fails at once.
  if (!registered && registered.error().is_api_status(401)) {
    // The coordinator refused a token we believed valid: one forced refresh, one retry.
    auto refreshed = co_await quillmere_identity::auth::force_refresh(session);
    if (!refreshed) co_return std::unexpected(refreshed.error().to_string());
    registered = co_await session.register_this_device(name, platform, "host");
  }
  if (!registered) co_return std::unexpected(registered.error().to_string());
  const Uuid device = registered->id;

  std::vector<async::TaskHandle> previous;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mutex_);
    // One lock covers the name, the old task list and the epoch bump, so an overlapping start or
    // stop sees them change together.
    device_name_ = name;
    previous = std::exchange(mesh_tasks_, {});
    // Each start gets a fresh epoch. Presence acks and dark-wake checks from older meshes compare
    // against it and do nothing. For example, mesh_epoch_ 3 becomes 4, and the new tasks carry 4.
    epoch = mesh_epoch_.fetch_add(1) + 1;
  }
  abort_all(std::move(previous));
  // The mesh stays offline until the new presence task's first ack.
  mesh_online_.store(false);

  const auto executor = co_await asio::this_coro::executor;
  auto presence = async::TaskHandle::spawn(executor, presence_task(session, device, epoch));
  auto signaling = async::TaskHandle::spawn(executor, signaling_loop(session, device));
  // A failure here only loses early notice of sleep; sleep_watch_task still detects wakes from the
  // clock.
  if (!parts_.power.watch_system_sleep([this] { mark_asleep(); })) {
    log.warn("sleep notifications unavailable — viewers see a sleeping Mac go offline late");
  }
  auto watch = async::TaskHandle::spawn(executor, sleep_watch_task(epoch));

  std::vector<async::TaskHandle> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(mesh_tasks_, {presence, signaling, watch});
  }
  // A start that overlapped this one stored its tasks meanwhile: they must not run on beside these.
  abort_all(std::move(replaced));
  co_return device.to_string();
}

asio::awaitable<void> HostEngine::presence_task(AuthSession session, Uuid device, std::uint64_t epoch) {
  const Running running(mesh_tasks_running_);
  // Online only once the coordinator acknowledged this mesh's presence.
  auto on_ack = [this, epoch] {
    // A late ack from an aborted older mesh carries an older epoch and leaves mesh_online_ alone.
    if (mesh_epoch_.load() == epoch) mesh_online_.store(true);
  };
  for (;;) {
    // Blocks while the Mac is marked asleep, so a sleep announcement does not lead to an immediate
    // reconnect.
    co_await wait_until_awake();
    auto connection = session.run_presence_heartbeat(device, on_ack, parts_.timing.presence);
    auto wake = woke_->wait();
    auto sleep = sleep_announced();
    // The first of the three to finish wins and the others are cancelled; outcome.index() tells
    // which one it was.
    const auto outcome = co_await (std::move(connection) || std::move(wake) || std::move(sleep));
    if (co_await aborted()) co_return;
    // Any outcome closes this connection, so the mesh is offline until the next ack.
    mesh_online_.store(false);
    switch (outcome.index()) {
      case 0:
        if (const auto& ended = std::get<0>(outcome); ended) {
          log.info("presence closed by the coordinator; reconnecting in 5s");
        } else {
          log.warn("presence error: {}; reconnecting in 5s", ended.error().to_string());
        }
        co_await async::sleep_for(parts_.timing.presence_backoff);
        break;
      case 1:
        log.info("Mac woke from sleep — reconnecting presence now");
        break;
      // On sleep there is no backoff: wait_until_awake at the top of the loop holds back the next
      // connection.
      default:
        log.info("Mac is going to sleep — presence closed");
        break;
    }
  }
}

asio::awaitable<void> HostEngine::signaling_loop(AuthSession session, Uuid device) {
  const Running running(mesh_tasks_running_);
  const ListenerTiming timing{parts_.timing.listener_ping, parts_.timing.listener_silence};
  for (;;) {
    co_await wait_until_awake();
    auto listener = run_signaling_listener(session, device, parts_.approvals, timing);
    auto wake = woke_->wait();
    auto sleep = sleep_announced();
    const auto outcome = co_await (std::move(listener) || std::move(wake) || std::move(sleep));
    if (co_await aborted()) co_return;
    switch (outcome.index()) {
      case 0:
        // A clean end and an error both back off before reconnecting; only an error is logged.
        if (const auto& ended = std::get<0>(outcome); !ended) {
          log.warn("signaling error: {}; reconnecting in 3s", ended.error());
        }
        co_await async::sleep_for(parts_.timing.signaling_backoff);
        break;
      case 1:
        log.info("Mac woke from sleep — reconnecting signaling now");
        break;
      // On sleep the loop goes back to wait_until_awake.
      default:
        break;
    }
  }
}

asio::awaitable<void> HostEngine::sleep_watch_task(std::uint64_t epoch) {
  const Running running(mesh_tasks_running_);
  const auto executor = co_await asio::this_coro::executor;
  // Starts from the current wall time, so the first tick does not see a gap.
  SleepWatch watch(parts_.clock->wall_now());
  asio::steady_timer ticker(executor);
  // Ticks are scheduled at absolute steady times, so time spent handling a tick does not push the
  // next one later.
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    ticker.expires_at(tick);
    co_await ticker.async_wait(asio::use_awaitable);
    tick += std::chrono::duration_cast<std::chrono::steady_clock::duration>(parts_.timing.sleep_tick);
    // A wake is judged from wall time, which jumps across a sleep.
    if (!watch.woke(parts_.clock->wall_now())) continue;

    // Keeps the machine up for kWakeHold while reconnecting; the result is only logged.
    const bool held = parts_.power.hold_awake(kWakeHold);
    log.info("Mac woke from sleep — staying awake {}s to reconnect (hold={})", kWakeHold.count(), held);
    // Each wake gets its own generation, so a dark-wake check from an earlier wake sees a newer
    // value and stops.
    const auto generation = wake_generation_.fetch_add(1) + 1;
    asleep_->set(false);
    // Wakes the presence and signalling loops so they reconnect now, instead of waiting out a
    // backoff or a dead connection.
    woke_->notify_all();
    // Detached: a stop does not abort it; the epoch of this watch's own mesh
    // (not the one current when it fires) makes it harmless after a stop.
    async::TaskHandle::spawn(executor, dark_wake_check(generation, epoch));
  }
}

asio::awaitable<void> HostEngine::dark_wake_check(std::uint64_t generation, std::uint64_t epoch) {
  // Acts only if neither a later wake nor a new mesh has happened during the wait.
  co_await async::sleep_for(parts_.timing.dark_wake_check);
  if (wake_generation_.load() != generation || mesh_epoch_.load() != epoch) {
    log.debug("dark-wake check of wake {}: superseded by a later wake or mesh", generation);
    co_return;
  }
  if (!idle_dark_wake()) {
    log.debug("dark-wake check of wake {}: a viewer is connected or a display is on", generation);
    co_return;
  }
  log.info("dark wake ending with no viewer — closing presence before the Mac sleeps again");
  // Setting asleep_ fires sleep_announced in both loops, which closes presence and signalling. If
  // no sleep follows, wait_until_awake clears the flag after awake_limit.
  asleep_->set(true);
}

}  // namespace quillmere_host_core::api::host
