#pragma once
// What hosting asks of the media transport and of the system's power, as two
// small interfaces: the Linux set forwards to the network and capture
// modules (the process-wide video engine slot, the viewer state, logind),
// tests put in fakes that record the calls and script the answers.
//
// Threads: every member may be called from any thread and returns without
// waiting on the network. start_engine blocks while the engine starts (the
// display, the encoder, the sound server): call it where a thread may block.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "quillmere_codec/profile.hpp"
#include "quillmere_network/cloud_signaling.hpp"

namespace quillmere_host_core::api::host {

using quillmere_codec::profile::NetworkProfile;
using quillmere_network::cloud_signaling::CloudSignalingConfig;

class MediaHost {
 public:
  virtual ~MediaHost() = default;
  // Starts the video engine for the preset with the input control channel
  // (the input defaults and a new system clipboard). The reference keeps the
  // engine alive for its holder; its last release may block while the
  // engine's threads end. Error: "capture/encode pipeline: …".
  virtual std::expected<std::shared_ptr<void>, std::string> start_engine(NetworkProfile profile) = 0;
  // Makes a started engine the process's engine.
  virtual void install_engine(std::shared_ptr<void> engine) = 0;
  // The installed engine serves the LAN signalling socket on the address.
  virtual void spawn_lan_media(const std::string& address) = 0;
  // Removes the installed engine (its media stopped, its fit reset); nothing
  // when none. `gone` runs, on any thread, once the engine is destroyed and
  // its threads have ended (at once when none was installed).
  virtual void uninstall_engine(std::function<void()> gone) = 0;
  // Replaces the listener of viewer connects (true) and disconnects (false); an empty one removes it.
  virtual void set_viewer_state_listener(std::function<void(bool)> listener) = 0;
  // One coordinator-relayed media session towards the configuration's peer
  // on the installed engine; "host video engine not started" without one.
  virtual std::expected<void, std::string> spawn_cloud_media_for_peer(CloudSignalingConfig config) = 0;
};

class PowerHost {
 public:
  virtual ~PowerHost() = default;
  // Keeps the system awake until now + duration; true when it is held.
  virtual bool hold_awake(std::chrono::nanoseconds duration) = 0;
  // True when the displays are asleep, and when no display is active.
  virtual bool displays_asleep() = 0;
  // `on_sleep` runs on the power watcher's thread at each will-sleep notice
  // (replacing an earlier hook); true when the notices are watched.
  virtual bool watch_system_sleep(std::function<void()> on_sleep) = 0;
};

std::shared_ptr<MediaHost> linux_media_host();
std::shared_ptr<PowerHost> linux_power_host();

}  // namespace quillmere_host_core::api::host
