#pragma once
// Host speaker muting: while a viewer is connected the user's own output is
// muted at volume 0 (the system audio reaches the viewer through the capture),
// and when the session ends that same output gets back exactly the volume and
// mute state it had. Only values that could be read are changed, so a failed
// read never leaves the speakers silent for good.
//
// Volumes are 0.0 .. 1.0 of the device's normal volume (a device may report
// more than 1.0). Device ids are the output device numbers of the sound server.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_capture/system_audio.hpp"

namespace quillmere_capture::audio_volume {

// What muting needs of the operating system's output devices.
class OutputDevices {
 public:
  virtual ~OutputDevices() = default;
  // The user's output: the default output device, or while the system audio is
  // captured, the device that was the default before the capture took over.
  virtual std::optional<std::uint32_t> default_output() = 0;
  virtual bool set_default_output(std::uint32_t device) = 0;
  // A stable name of the device, to find it again after a restart.
  virtual std::optional<std::string> device_name(std::uint32_t device) = 0;
  virtual std::optional<std::uint32_t> device_named(std::string_view exact_name) = 0;
  // The first device whose name or description contains the text.
  virtual std::optional<std::uint32_t> find_device(std::string_view text) = 0;
  virtual std::optional<float> volume(std::uint32_t device) = 0;
  virtual bool set_volume(std::uint32_t device, float volume) = 0;
  virtual std::optional<bool> muted(std::uint32_t device) = 0;
  virtual bool set_muted(std::uint32_t device, bool muted) = 0;
};

std::shared_ptr<OutputDevices> make_pulse_output_devices(system_audio::PulseOptions options = {});

// The saved state and the mute/restore logic. Thread-safe.
class HostAudio {
 public:
  // `state_file`: where the saved values are kept until restored, so that the
  // next start can restore them after a crash; none keeps them in memory only.
  HostAudio(std::shared_ptr<OutputDevices> devices, std::optional<std::filesystem::path> state_file);
  ~HostAudio();

  // Saves the user's output, its volume and mute state (the first mute only),
  // then mutes it at volume 0. True when the volume was set to 0.
  bool mute_host_for_remote_session();
  // Puts the saved values back on the saved device. Without a mute: nothing.
  void restore_host_audio();
  bool is_muted_by_host() const;
  // A viewer session's mute, counted: sessions may overlap (a stopped one
  // still closing while the next one serves), and the output is put back only
  // when the last of them ends. Begin and end of one session pair up; each
  // runs whole before another begins or ends.
  bool begin_session();
  void end_session();
  // Restores values that a process which died while muted left in the state file.
  void recover();

  // Thin wrappers on the user's output.
  bool set_volume(float volume);  // clamped to 0..1
  std::optional<float> current_volume();
  std::optional<bool> is_muted();
  bool set_muted(bool muted);
  std::optional<std::uint32_t> find_device_by_name(std::string_view name);
  std::uint32_t get_default_output_device();  // 0 when there is none
  bool set_default_output_device(std::uint32_t device);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A HostAudio over PulseAudio keeping its saved values in the options' state
// directory (the host's by default).
std::unique_ptr<HostAudio> make_pulse_host_audio(system_audio::PulseOptions options = {});

// The process-wide HostAudio over PulseAudio, its state under the host's state
// directory. Made on first use; that first use restores a crashed run's values.
HostAudio& process_host_audio();

bool mute_host_for_remote_session();
void restore_host_audio();
bool set_volume(float volume);
std::optional<float> current_volume();
std::optional<bool> is_muted();
bool set_muted(bool muted);
std::optional<std::uint32_t> find_device_by_name(std::string_view name);
std::uint32_t get_default_output_device();
bool set_default_output_device(std::uint32_t device);

// Mutes the host's output while alive (process-wide, or on the HostAudio
// given); one viewer session's begin_session and end_session.
class HostAudioMuteGuard {
 public:
  [[nodiscard]] static HostAudioMuteGuard enter();
  [[nodiscard]] static HostAudioMuteGuard enter(HostAudio& audio);
  HostAudioMuteGuard(HostAudioMuteGuard&& other) noexcept;
  HostAudioMuteGuard& operator=(HostAudioMuteGuard&&) = delete;
  HostAudioMuteGuard(const HostAudioMuteGuard&) = delete;
  ~HostAudioMuteGuard();

 private:
  explicit HostAudioMuteGuard(HostAudio* audio) : audio_(audio) {}
  HostAudio* audio_;
};

}  // namespace quillmere_capture::audio_volume
