// The host engine's lifecycle: starting and stopping the video engine with
// the input control channel, and the small helpers hosting shares.
#include "quillmere_host_core/api/host.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <climits>

#include "async/signals.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_base/paths.hpp"
#include "quillmere_base/thread_name.hpp"
#include "quillmere_base/utf8.hpp"
#include "quillmere_coordlink/url.hpp"
#include "quillmere_network/blocking_call.hpp"
#include "quillmere_network/lan_auth.hpp"

namespace quillmere_host_core::api::host {
namespace asio = boost::asio;

namespace {

const quillmere_base::log::Logger log{"quillmere_host_core::api::host"};

constexpr auto kHostTaskPeriod = std::chrono::hours(1);

bool parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// True for "<IPv4 in 127.0.0.0/8>:<port>" and "[::1]:<port>"; a host name never parses.
bool is_loopback_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos || !parse_port(text.substr(close + 2))) return false;
    const auto v6 = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    return !ec && v6 == asio::ip::address_v6::loopback();
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1))) return false;
  const auto v4 = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  return !ec && (v4.to_uint() >> 24) == 127;
}

// Returns once the host task has ended (with whatever engine it was still
// starting) and the uninstalled engine is gone.
asio::awaitable<void> hosting_ended(std::shared_ptr<async::TaskHandle> task, std::shared_ptr<async::WatchedFlag> gone) {
  if (task) co_await task->join();
  co_await gone->until(true);
}

}  // namespace

std::string default_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "Quillmere Host";
  std::string text(name);
  if (text.empty() || !quillmere_base::utf8::valid(text)) return "Quillmere Host";
  return text;
}

std::string loopback_control_addr(const OptionalText& requested) {
  if (!requested) return std::string(kDefaultControlAddress);
  if (is_loopback_socket_address(*requested)) return *requested;
  log.warn("control socket {} is not loopback; using {}", quillmere_base::log::peer_text(*requested),
           kDefaultControlAddress);
  return std::string(kDefaultControlAddress);
}

std::string url_encode(std::string_view text) { return quillmere_coordlink::percent_encode(text); }

namespace {

// Runs a blocking step of hosting (the video engine's start, the release of
// one that a stop overtook) on a thread of its own, "quillmere-hosting", which
// ends with the call: no thread of the library may be left running once the UI
// that started hosting has gone.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_hosting_thread(F fn) {
  asio::thread_pool thread(1);
  asio::post(thread, [] { quillmere_base::set_thread_name("quillmere-hosting"); });
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await quillmere_network::call_blocking(thread.get_executor(), std::move(fn));
    thread.join();
  } else {
    auto outcome = co_await quillmere_network::call_blocking(thread.get_executor(), std::move(fn));
    thread.join();
    co_return outcome;
  }
}

}  // namespace

void init_logging() { quillmere_base::log::init_file_logging(quillmere_base::paths::log_file()); }

HostEngine::HostEngine(Parts parts)
    : parts_(std::move(parts)),
      device_name_(default_hostname()),
      asleep_(std::make_unique<async::WatchedFlag>(false)),
      woke_(std::make_unique<async::Notifier>()) {}

HostEngine::~HostEngine() {
  std::vector<async::TaskHandle> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks = std::move(mesh_tasks_);
    if (host_task_) tasks.push_back(*host_task_);
  }
  abort_all(std::move(tasks));
}

void HostEngine::abort_all(std::vector<async::TaskHandle> tasks) {
  for (const auto& task : tasks) task.abort();
}

std::string HostEngine::device_name() const {
  std::lock_guard lock(mutex_);
  return device_name_;
}

asio::awaitable<ApiResult<void>> HostEngine::start_host_session(OptionalText control_address,
                                                                OptionalText media_address,
                                                                OptionalText network_profile,
                                                                OptionalText signaling_mode) {
  init_logging();
  // To change mode, addresses or profile the caller stops first.
  if (host_running_.load()) co_return ApiResult<void>{};

  const std::string mode = signaling_mode.value_or("lan");
  if (mode != "lan" && mode != "cloud") co_return std::unexpected("unknown signaling mode: " + mode);
  const bool lan = mode == "lan";
  lan_signaling_.store(lan);
  // Only checked: nothing listens on the control address, the viewer's input
  // arrives over the media connection.
  (void)loopback_control_addr(control_address);
  std::string media = media_address.value_or(std::string(kDefaultMediaAddress));
  const auto profile = NetworkProfile::parse(network_profile.value_or("lan")).value_or(NetworkProfile::Lan);

  // Clears whatever an earlier session left (a failed host task, an installed engine, a listener).
  co_await stop_control_session_inner();
  parts_.media.set_viewer_state_listener([&viewers = parts_.viewers](bool connected) {
    viewers.on_viewer_state_changed(connected);
  });

  const auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<async::TaskHandle> replaced;
  {
    std::lock_guard lock(mutex_);
    // Set before the task can run, so that a task failing at once leaves it false.
    host_running_.store(true);
    const auto hosting = ++hosting_;
    replaced = std::exchange(host_task_, std::make_unique<async::TaskHandle>(async::TaskHandle::spawn(
                                             executor, host_task(std::move(media), profile, lan, hosting))));
  }
  // An overlapping start stored a task meanwhile: two would run the engine twice.
  if (replaced) replaced->abort();
  co_return ApiResult<void>{};
}

asio::awaitable<void> HostEngine::host_task(std::string media_address, NetworkProfile profile, bool lan,
                                            std::uint64_t hosting) {
  // An abort must not end the task between the engine's start and its
  // release: whether the engine is kept is decided by `hosting` below.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto start = [&media = parts_.media, profile] { return media.start_engine(profile); };
  auto engine = co_await on_hosting_thread(start);
  if (!engine) {
    log.error("host video engine failed: {}", engine.error());
    std::lock_guard lock(mutex_);
    if (hosting == hosting_) host_running_.store(false);
    co_return;
  }
  bool current;
  {
    // Under the lock a stop takes the task and begins a new hosting, so a
    // stop either comes after the install (and removes the engine) or
    // before it (and nothing is installed).
    std::lock_guard lock(mutex_);
    current = hosting == hosting_;
    if (current) {
      parts_.media.install_engine(*engine);
      if (lan) {
        log.info("LAN signaling enabled on {}", media_address);
        parts_.media.spawn_lan_media(media_address);
      } else {
        log.info("cloud signaling mode — WebRTC starts on session approval");
      }
    }
  }
  if (!current) {
    // Its threads end on the blocking thread, and the stop waits for this task.
    auto release = [engine = std::move(*engine)]() mutable { engine.reset(); };
    co_await on_hosting_thread(std::move(release));
    co_return;
  }
  // Holds the engine until aborted.
  for (;;) co_await async::sleep_for(kHostTaskPeriod);
}

asio::awaitable<void> HostEngine::stop_control_session_inner() {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<async::TaskHandle> task;
  {
    std::lock_guard lock(mutex_);
    task = std::move(host_task_);
    ++hosting_;
  }
  if (task) task->abort();
  // Hosting has ended once the engine has: its sessions closed and what they
  // changed on the desktop (the default sink, the mute) put back. A quit
  // exits right after this, and a new start must not meet the old engine.
  // A reference held on by mistake must not hang the quit, though.
  auto gone = std::make_shared<async::WatchedFlag>(false);
  parts_.media.uninstall_engine([gone] { gone->set(true); });
  const auto limit = parts_.timing.engine_gone_limit;
  auto ended = co_await (hosting_ended(std::move(task), gone) || async::sleep_for(limit));
  if (ended.index() == 1) {
    log.warn("video engine still held after {:.1f} s — hosting stops without waiting for it",
             std::chrono::duration<double>(limit).count());
  }
  parts_.media.set_viewer_state_listener({});
  // The name of an approval nobody used must not label the next viewer.
  parts_.viewers.set_pending_peer_name(std::nullopt);
  parts_.viewers.on_viewer_state_changed(false);
  host_running_.store(false);
  co_return;
}

asio::awaitable<ApiResult<void>> HostEngine::stop_host_session() {
  co_await stop_control_session_inner();
  quillmere_network::lan_auth::revoke_session_keys();
  std::vector<async::TaskHandle> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks = std::exchange(mesh_tasks_, {});
    mesh_epoch_.fetch_add(1);
  }
  abort_all(std::move(tasks));
  mesh_online_.store(false);
  co_return ApiResult<void>{};
}

}  // namespace quillmere_host_core::api::host
