#include "quillmere_host_core/host_core.hpp"

#include <unistd.h>

#include <climits>

#include "quillmere_base/utf8.hpp"
#include "quillmere_host_core/api/identity.hpp"
#include "quillmere_host_core/api/lan_address.hpp"

namespace quillmere_host_core {

namespace api::host {
std::string default_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "Quillmere Host";
  std::string text(name);
  if (text.empty() || !quillmere_base::utf8::valid(text)) return "Quillmere Host";
  return text;
}
}  // namespace api::host

HostStatusDto HostCore::host_status(const OptionalText& coordinator_url) {
  // Read what may block (the key store, the route probe) before taking the
  // engine lock, so a slow keyring never holds up hosting's own calls.
  auto account_email = api::identity::stored_email(coordinator_url);
  auto lan_address = api::session_approval::lan_reachable_addr("127.0.0.1:9847");

  std::lock_guard lock(engine_mutex_);
  const auto viewer = viewers.current();
  return HostStatusDto{
      .host_running = host_running_.load(),
      .mesh_online = mesh_online_.load(),
      .viewer_connected = viewer.connected,
      .peer_name = viewer.peer_name,
      .device_name = device_name_,
      .account_email = std::move(account_email),
      .lan_address = std::move(lan_address),
  };
}

// Hosting itself (the video engine, the background mesh, approvals) arrives
// with the host engine; until then these calls say so instead of pretending.
namespace {
constexpr const char* kHostingUnavailable = "hosting is not built into this library yet";
}

boost::asio::awaitable<ApiResult<void>> HostCore::start_host_session(OptionalText, OptionalText, OptionalText,
                                                                     OptionalText) {
  co_return std::unexpected(std::string(kHostingUnavailable));
}

boost::asio::awaitable<ApiResult<void>> HostCore::stop_host_session() {
  viewers.on_viewer_state_changed(false);
  host_running_.store(false);
  mesh_online_.store(false);
  co_return ApiResult<void>{};
}

boost::asio::awaitable<ApiResult<std::string>> HostCore::start_mesh_background(OptionalText, OptionalText) {
  co_return std::unexpected(std::string(kHostingUnavailable));
}

boost::asio::awaitable<ApiResult<void>> HostCore::respond_session_request(std::string, bool, OptionalText) {
  co_return std::unexpected(std::string(kHostingUnavailable));
}

HostCore& process_core() {
  static auto* core = new HostCore;  // lives until exit: late bridge completions still reach it
  return *core;
}

}  // namespace quillmere_host_core
