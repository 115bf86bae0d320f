/*
 * Builds the process's one host core from its injected parts, with the trust store, approvals and
 * engine sharing the core's viewer state. It answers the UI's host status query from those pieces.
 * When the library loads, it installs a sign-out hook that clears trust lists through that same
 * core.
 */
#include "quillmere_host_core/host_core.hpp"

#include "quillmere_host_core/api/lan_address.hpp"

namespace quillmere_host_core {

// The lan_signaling lambda reaches the engine through this only when it is called, so approvals
// must not call it before the engine member has been constructed.
HostCore::HostCore(HostCoreParts parts)
    : parts_(std::move(parts)),
      trust(parts_.trust_folder),
      approvals({.viewers = viewers,
                 .trust = trust,
                 .media = *parts_.media,
                 .session = parts_.session,
                 .lan_signaling = [this] { return engine.lan_signaling_enabled(); },
                 .prompt_expiry = parts_.prompt_expiry}),
      engine({.viewers = viewers,
              .approvals = approvals,
              .media = *parts_.media,
              .power = *parts_.power,
              .session = parts_.session,
              .clock = parts_.clock,
              .timing = parts_.timing}) {}

HostStatusDto HostCore::host_status(const OptionalText& coordinator_url) {
  auto stored_email = parts_.session(coordinator_url).stored_email();
  // An empty lookup and a stored value of none both give no account email; only a present inner
  // value is copied out.
  std::optional<std::string> account_email = stored_email ? *stored_email : std::nullopt;
  auto lan_address = api::session_approval::lan_reachable_addr("127.0.0.1:9847");
  // The viewer state is read once into a local copy, so the connected flag and the peer name in
  // the result come from the same reading.
  const auto viewer = viewers.current();
  return HostStatusDto{
      .host_running = engine.is_host_running(),
      .mesh_online = engine.is_mesh_online(),
      .viewer_connected = viewer.connected,
      .peer_name = viewer.peer_name,
      .device_name = engine.device_name(),
      .account_email = std::move(account_email),
      .lan_address = std::move(lan_address),
  };
}

HostCore& process_core() {
  // Lives until exit: late bridge completions and detached tasks still reach it.
  static auto* core = new HostCore;
  return *core;
}

namespace {
// Installed when the library is loaded: a sign-out that is the process's
// first call still clears the trust lists.
[[maybe_unused]] const bool logout_clears_trust = [] {
  // The hook looks up process_core() when it is called, not now, so a sign-out that comes first
  // creates the core and then clears its trust lists for that email.
  api::identity::set_logout_hook(
      [](const std::optional<std::string>& email) { process_core().trust.clear_for_logout(email); });
  return true;
}();
}  // namespace

}  // namespace quillmere_host_core
