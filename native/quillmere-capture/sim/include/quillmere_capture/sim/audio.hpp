#pragma once
// Simulated audio for unit tests: a system-audio source the test feeds block by
// block, and output devices whose reads and writes can be made to fail.
#include <map>
#include <mutex>

#include "quillmere_capture/audio_volume.hpp"
#include "quillmere_capture/system_audio.hpp"

namespace quillmere_capture::sim {

class SimSystemAudioSource final : public system_audio::SystemAudioSource {
 public:
  quillmere_base::Result<void, system_audio::AudioError> start(
      std::shared_ptr<system_audio::AudioQueue> queue) override;
  void stop() override;
  bool is_running() const override;

  void fail_start(std::optional<std::string> message);  // later starts fail with it
  // Delivers a block to the running source's queue; false when not running.
  bool deliver(system_audio::CapturedAudioFrame frame);
  int starts() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<system_audio::AudioQueue> queue_;
  std::optional<std::string> failure_;
  int starts_ = 0;
};

struct SimDevice {
  std::string name;
  std::optional<float> volume = 1.0f;  // none: reading fails
  std::optional<bool> muted = false;   // none: reading fails
  bool writable = true;
};

class SimOutputDevices final : public audio_volume::OutputDevices {
 public:
  std::optional<std::uint32_t> default_output() override;
  bool set_default_output(std::uint32_t device) override;
  std::optional<std::string> device_name(std::uint32_t device) override;
  std::optional<std::uint32_t> device_named(std::string_view exact_name) override;
  std::optional<std::uint32_t> find_device(std::string_view text) override;
  std::optional<float> volume(std::uint32_t device) override;
  bool set_volume(std::uint32_t device, float volume) override;
  std::optional<bool> muted(std::uint32_t device) override;
  bool set_muted(std::uint32_t device, bool muted) override;

  // Script and observe.
  std::uint32_t add(SimDevice device);
  void remove(std::uint32_t id);
  void make_default(std::optional<std::uint32_t> id);
  SimDevice device(std::uint32_t id) const;
  int writes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, SimDevice> devices_;
  std::optional<std::uint32_t> default_;
  std::uint32_t next_id_ = 1;
  int writes_ = 0;
};

}  // namespace quillmere_capture::sim
