// The Linux media host: the network module's video engine, engine slot and
// viewer state, and the capture module's logind power functions.
#include "quillmere_host_core/api/media_host.hpp"

#include <mutex>

#include "quillmere_capture/system_audio.hpp"
#include "quillmere_input/clipboard.hpp"
#include "quillmere_network/host.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_network/media_spawn.hpp"
#include "quillmere_network/power.hpp"
#include "quillmere_network/stream_fit.hpp"

namespace quillmere_host_core::api::host {
namespace host_video = quillmere_network::host_video;

namespace {

class LinuxMediaHost final : public MediaHost {
 public:
  std::expected<std::shared_ptr<void>, std::string> start_engine(NetworkProfile profile) override {
    // A run that died while hosting left the default sink switched and the
    // user's output muted: put them back before this run changes them again.
    std::call_once(recovered_, [] { quillmere_capture::system_audio::recover_pulse_audio(); });
    auto engine = host_video::HostVideoEngine::start(profile);
    if (!engine) return std::unexpected(engine.error());
    auto control = quillmere_network::host::ControlHostConfig::default_loopback().with_clipboard(
        std::make_shared<quillmere_input::SystemClipboard>());
    (*engine)->enable_control_channel(std::move(control));
    return std::shared_ptr<void>(*engine);
  }

  void install_engine(std::shared_ptr<void> engine) override {
    host_video::install_engine(std::static_pointer_cast<host_video::HostVideoEngine>(std::move(engine)));
  }

  void spawn_lan_media(const std::string& address) override {
    if (auto engine = host_video::engine_slot().engine()) host_video::spawn_lan_media(engine, address);
  }

  void uninstall_engine(std::function<void()> gone) override { host_video::uninstall_engine(std::move(gone)); }

  void set_viewer_state_listener(std::function<void(bool)> listener) override {
    if (listener) {
      host_video::set_viewer_state_listener(std::move(listener));
    } else {
      host_video::set_viewer_state_listener(std::nullopt);
    }
  }

  std::expected<void, std::string> spawn_cloud_media_for_peer(CloudSignalingConfig config) override {
    return host_video::spawn_cloud_media_for_peer(std::move(config));
  }

 private:
  std::once_flag recovered_;
};

// The power watcher takes a plain function: it reaches the current hook through this slot.
std::mutex sleep_hook_mutex;
std::function<void()> sleep_hook;

void call_sleep_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(sleep_hook_mutex);
    hook = sleep_hook;
  }
  if (hook) hook();
}

class LinuxPowerHost final : public PowerHost {
 public:
  bool hold_awake(std::chrono::nanoseconds duration) override { return quillmere_network::hold_awake(duration); }
  bool displays_asleep() override { return quillmere_network::displays_asleep(); }
  bool watch_system_sleep(std::function<void()> on_sleep) override {
    {
      std::lock_guard lock(sleep_hook_mutex);
      sleep_hook = std::move(on_sleep);
    }
    return quillmere_network::watch_system_sleep(&call_sleep_hook);
  }
};

}  // namespace

std::shared_ptr<MediaHost> linux_media_host() { return std::make_shared<LinuxMediaHost>(); }
std::shared_ptr<PowerHost> linux_power_host() { return std::make_shared<LinuxPowerHost>(); }

}  // namespace quillmere_host_core::api::host
