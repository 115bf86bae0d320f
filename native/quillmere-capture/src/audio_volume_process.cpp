// The process-wide host audio: PulseAudio output devices, the saved values
// under the host's state directory.
#include "quillmere_base/paths.hpp"
#include "quillmere_capture/audio_volume.hpp"

namespace quillmere_capture::audio_volume {

HostAudio& process_host_audio() {
  static HostAudio& audio = [] -> HostAudio& {
    auto dir = quillmere_base::paths::state_dir();
    static HostAudio instance(make_pulse_output_devices(),
                              dir ? std::optional(*dir / "audio-mute.json") : std::nullopt);
    instance.recover();  // a run that died while muted left the speakers silent
    return instance;
  }();
  return audio;
}

bool mute_host_for_remote_session() { return process_host_audio().mute_host_for_remote_session(); }
void restore_host_audio() { process_host_audio().restore_host_audio(); }
bool set_volume(float volume) { return process_host_audio().set_volume(volume); }
std::optional<float> current_volume() { return process_host_audio().current_volume(); }
std::optional<bool> is_muted() { return process_host_audio().is_muted(); }
bool set_muted(bool muted) { return process_host_audio().set_muted(muted); }
std::optional<std::uint32_t> find_device_by_name(std::string_view name) {
  return process_host_audio().find_device_by_name(name);
}
std::uint32_t get_default_output_device() { return process_host_audio().get_default_output_device(); }
bool set_default_output_device(std::uint32_t device) {
  return process_host_audio().set_default_output_device(device);
}

HostAudioMuteGuard HostAudioMuteGuard::enter() { return enter(process_host_audio()); }

}  // namespace quillmere_capture::audio_volume
