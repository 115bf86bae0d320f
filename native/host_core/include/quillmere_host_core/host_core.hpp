#pragma once
// The composition root of the native library: one set of hosting state (the
// viewer hub, the trust lists, session approval, the host engine) built over
// its platform parts. Tests build and destroy their own with fakes; the
// bridge holds the process's one behind process_core().
//
// Threads: the parts lock for themselves. A core must outlive the run time
// that ran its asynchronous calls: its owner stops that run time first.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quillmere_base/paths.hpp"
#include "quillmere_bridge/contract.hpp"
#include "quillmere_host_core/api/host.hpp"
#include "quillmere_host_core/api/identity.hpp"
#include "quillmere_host_core/api/media_host.hpp"
#include "quillmere_host_core/api/session_approval.hpp"
#include "quillmere_host_core/api/trust_store.hpp"
#include "quillmere_host_core/api/viewer_events.hpp"

namespace quillmere_host_core {

using quillmere_bridge::HostStatusDto;
using quillmere_bridge::OptionalText;

struct HostCoreParts {
  api::session_approval::SessionSource session = [](const OptionalText& url) { return api::identity::session(url); };
  std::shared_ptr<api::host::MediaHost> media = api::host::linux_media_host();
  std::shared_ptr<api::host::PowerHost> power = api::host::linux_power_host();
  // Holds trusted_devices and trusted_accounts; none: nothing is trusted or written.
  std::optional<std::filesystem::path> trust_folder = quillmere_base::paths::data_dir();
  std::shared_ptr<quillmere_base::Clock> clock = quillmere_base::Clock::system();
  api::host::EngineTiming timing;
  std::chrono::nanoseconds prompt_expiry = api::session_approval::kPromptExpiry;
};

class HostCore {
  HostCoreParts parts_;

 public:
  explicit HostCore(HostCoreParts parts = {});

  api::host::ViewerHub viewers;
  api::session_approval::TrustStores trust;
  api::session_approval::SessionApproval approvals;
  api::host::HostEngine engine;

  // What the running view shows. The key store and the route probe are read
  // before the engine is asked, so a slow keyring holds up no hosting call.
  HostStatusDto host_status(const OptionalText& coordinator_url);
};

// The process's one composition root, created at first use and kept until
// exit; it also makes sign-out forget both trust lists.
HostCore& process_core();

}  // namespace quillmere_host_core
