#pragma once
// The composition root of the native library: the one set of process-wide
// hosting state (viewer hub, session-request hub, hosting flags, device
// name). Tests build and destroy their own; the bridge holds the process's
// one behind process_core().
//
// Threads: the hubs lock for themselves; the flags are atomics; the engine's
// own lock is taken before a hub's, never after.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "quillmere_bridge/contract.hpp"
#include "quillmere_host_core/api/session_requests.hpp"
#include "quillmere_host_core/api/viewer_events.hpp"

namespace quillmere_host_core {

using quillmere_bridge::HostStatusDto;
using quillmere_bridge::OptionalText;
template <class T>
using ApiResult = std::expected<T, std::string>;

namespace api::host {
// The machine's host name when it is valid UTF-8, else "Quillmere Host".
std::string default_hostname();
}  // namespace api::host

class HostCore {
 public:
  api::host::ViewerHub viewers;
  api::session_approval::SessionRequestHub approvals;

  bool is_host_running() const { return host_running_.load(); }
  bool is_mesh_online() const { return mesh_online_.load(); }

  // What the running view shows; reads the stored e-mail (creating the
  // signed-in session with this URL when none exists) and the LAN address.
  HostStatusDto host_status(const OptionalText& coordinator_url);

  boost::asio::awaitable<ApiResult<void>> start_host_session(OptionalText control_address, OptionalText media_address,
                                                             OptionalText network_profile, OptionalText signaling_mode);
  boost::asio::awaitable<ApiResult<void>> stop_host_session();
  boost::asio::awaitable<ApiResult<std::string>> start_mesh_background(OptionalText coordinator_url,
                                                                       OptionalText device_name);
  boost::asio::awaitable<ApiResult<void>> respond_session_request(std::string request_id, bool approved,
                                                                  OptionalText coordinator_url);

 private:
  mutable std::mutex engine_mutex_;
  std::string device_name_ = api::host::default_hostname();
  std::atomic<bool> host_running_{false};
  std::atomic<bool> mesh_online_{false};
};

// The process's one composition root, created at first use and kept until exit.
HostCore& process_core();

}  // namespace quillmere_host_core
