// A host that starts the system-audio capture and the speaker mute on the given
// PulseAudio server, reports "ready" and then waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "quillmere_capture/audio_volume.hpp"
#include "quillmere_capture/system_audio.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  quillmere_capture::system_audio::PulseOptions options;
  options.server = argv[1];
  options.state_dir = argv[2];
  auto source = quillmere_capture::system_audio::make_pulse_audio_source(options);
  if (!source->start(std::make_shared<quillmere_capture::system_audio::AudioQueue>())) return 1;
  auto audio = quillmere_capture::audio_volume::make_pulse_host_audio(options);
  audio->mute_host_for_remote_session();
  std::puts("ready");
  std::fflush(stdout);
  for (;;) pause();
}
