#pragma once
// Hosting: the host engine that starts and stops the video engine with the
// input control channel (and, in the LAN signalling mode, the LAN signalling
// socket), and the background mesh that keeps the host registered, present
// and listening for session requests, closing both connections around system
// sleep and reopening them at once after a wake.
//
// Threads: every member may be called from any thread; the asynchronous ones
// spawn their tasks on the executor they run on. The video engine's start and
// the last release of one that a stop overtook run on a thread of the
// engine's own, never on the caller's run time. The engine's lock is held for
// a few statements and never across a wait. The engine must outlive the run
// time its tasks run on: its owner stops that run time first.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_base/clock.hpp"
#include "quillmere_host_core/api/media_host.hpp"
#include "quillmere_host_core/api/session_approval.hpp"
#include "quillmere_host_core/api/viewer_events.hpp"
#include "quillmere_identity/session_request.hpp"

namespace quillmere_host_core::async {
class TaskHandle;
class WatchedFlag;
class Notifier;
}  // namespace quillmere_host_core::async

namespace quillmere_host_core::api::host {

using OptionalText = std::optional<std::string>;
template <class T>
using ApiResult = std::expected<T, std::string>;
using session_approval::SessionSource;

inline constexpr std::string_view kDefaultControlAddress = "127.0.0.1:9847";
inline constexpr std::string_view kDefaultMediaAddress = "127.0.0.1:9848";
// A wall-clock gap this long or longer between two sleep-watch ticks is a wake.
inline constexpr std::chrono::seconds kWakeGap{10};
inline constexpr std::chrono::seconds kWakeHold{60};

// Production timings; tests scale them down.
struct EngineTiming {
  std::chrono::nanoseconds sleep_tick = std::chrono::seconds(2);
  std::chrono::nanoseconds dark_wake_check = std::chrono::seconds(57);
  std::chrono::nanoseconds awake_limit = std::chrono::seconds(20);
  std::chrono::nanoseconds presence_backoff = std::chrono::seconds(5);
  std::chrono::nanoseconds signaling_backoff = std::chrono::seconds(3);
  quillmere_identity::session_request::PresenceTiming presence;
  // The signalling listener pings this often and gives up after the silence.
  std::chrono::nanoseconds listener_ping = std::chrono::seconds(15);
  std::chrono::nanoseconds listener_silence = std::chrono::seconds(45);
  // How long a stop waits for the video engine to go (its sessions closed,
  // the desktop put back) before it goes on without it.
  std::chrono::nanoseconds engine_gone_limit = std::chrono::seconds(10);
};

// The machine's host name when it is valid UTF-8, else "Quillmere Host".
std::string default_hostname();
// The control address to use: a loopback address with a port is kept, anything
// else becomes "127.0.0.1:9847" with a warning.
std::string loopback_control_addr(const OptionalText& requested);
// RFC 3986 percent-encoding of a query value.
std::string url_encode(std::string_view text);
// Connects the log facade to the log file, once per process.
void init_logging();

// The wake detector: a wake is a wall-clock gap of 10 s or more between two
// ticks (the wall clock runs on while the machine sleeps); a clock that went
// backwards is none.
class SleepWatch {
 public:
  explicit SleepWatch(quillmere_base::Clock::WallTime start) : previous_(start) {}
  bool woke(quillmere_base::Clock::WallTime now);

 private:
  quillmere_base::Clock::WallTime previous_;
};

class HostEngine {
 public:
  struct Parts {
    ViewerHub& viewers;
    session_approval::SessionApproval& approvals;
    MediaHost& media;
    PowerHost& power;
    SessionSource session;
    std::shared_ptr<quillmere_base::Clock> clock = quillmere_base::Clock::system();
    EngineTiming timing;
  };
  explicit HostEngine(Parts parts);
  ~HostEngine();  // aborts the host task and the mesh tasks (a dark-wake check ends with its run time)
  HostEngine(const HostEngine&) = delete;
  HostEngine& operator=(const HostEngine&) = delete;

  boost::asio::awaitable<ApiResult<void>> start_host_session(OptionalText control_address, OptionalText media_address,
                                                             OptionalText network_profile, OptionalText signaling_mode);
  boost::asio::awaitable<ApiResult<void>> stop_host_session();
  // Registers this machine as a host and (re)starts the presence, signalling
  // and sleep-watch tasks; the device id.
  boost::asio::awaitable<ApiResult<std::string>> start_mesh_background(OptionalText coordinator_url,
                                                                       OptionalText device_name);

  bool is_host_running() const { return host_running_.load(); }
  bool is_mesh_online() const { return mesh_online_.load(); }
  bool lan_signaling_enabled() const { return lan_signaling_.load(); }
  std::string device_name() const;

  // The will-sleep notice: presence and signalling close and stay closed
  // until a wake, or for at most the awake limit.
  void mark_asleep();
  bool asleep() const;
  std::uint64_t wake_generation() const { return wake_generation_.load(); }
  // Mesh tasks (presence, signalling, sleep watch) whose loops are running.
  int mesh_tasks_running() const { return mesh_tasks_running_->load(); }

 private:
  boost::asio::awaitable<void> stop_control_session_inner();
  boost::asio::awaitable<void> host_task(std::string media_address, NetworkProfile profile, bool lan,
                                         std::uint64_t hosting);
  boost::asio::awaitable<void> presence_task(quillmere_identity::auth::AuthSession session,
                                             quillmere_identity::Uuid device, std::uint64_t epoch);
  boost::asio::awaitable<void> signaling_loop(quillmere_identity::auth::AuthSession session,
                                              quillmere_identity::Uuid device);
  boost::asio::awaitable<void> sleep_watch_task(std::uint64_t epoch);
  boost::asio::awaitable<void> dark_wake_check(std::uint64_t generation, std::uint64_t epoch);
  boost::asio::awaitable<void> wait_until_awake();
  boost::asio::awaitable<void> sleep_announced();
  bool idle_dark_wake();
  void abort_all(std::vector<async::TaskHandle> tasks);

  Parts parts_;
  mutable std::mutex mutex_;  // the engine lock: the fields below it
  std::string device_name_;
  std::vector<async::TaskHandle> mesh_tasks_;
  std::unique_ptr<async::TaskHandle> host_task_;
  // Every start and stop of hosting begins a new one: a host task whose
  // hosting was stopped meanwhile installs nothing.
  std::uint64_t hosting_ = 0;
  // Every start and stop of the mesh begins a new epoch: a dark-wake check or
  // an acknowledgement of an earlier mesh then changes nothing.
  std::atomic<std::uint64_t> mesh_epoch_{0};

  std::atomic<bool> host_running_{false};
  std::atomic<bool> lan_signaling_{true};
  std::atomic<bool> mesh_online_{false};
  std::atomic<std::uint64_t> wake_generation_{0};
  std::unique_ptr<async::WatchedFlag> asleep_;
  std::unique_ptr<async::Notifier> woke_;
  std::shared_ptr<std::atomic<int>> mesh_tasks_running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quillmere_host_core::api::host
