// The process-wide host audio over PulseAudio.
#include "quillmere_capture/audio_volume.hpp"

namespace quillmere_capture::audio_volume {

HostAudio& process_host_audio() {
  // A function-local static is built once, in a thread-safe way, on first use. recover runs before
  // any caller gets the object, so a leftover state file is applied before a new mute can save
  // fresh values.
  static const std::unique_ptr<HostAudio> audio = [] {
    auto made = make_pulse_host_audio();
    made->recover();  // a run that died while muted left the speakers silent
    return made;
  }();
  return *audio;
}

// These free functions all forward to that single process-wide instance.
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

// Enters a session on the process-wide instance.
HostAudioMuteGuard HostAudioMuteGuard::enter() { return enter(process_host_audio()); }

}  // namespace quillmere_capture::audio_volume
