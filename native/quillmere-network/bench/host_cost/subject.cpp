// The host as the host-cost benchmark runs it, in a process of its own so that
// its CPU time can be read from /proc beside the X server's: the video engine
// with the LAN preset on $DISPLAY, the viewer's input bound to XTest, and the
// LAN signalling listener on 127.0.0.1:<port>, as hosting in the LAN mode runs
// them (without system audio). It makes a session key, authorises it and
// writes it in hex, one line, to file descriptor 3 (a pipe of the benchmark's,
// so the key never shows on a command line), then serves viewers until
// SIGTERM or SIGINT. It logs to $HOME/host.log.
//
//   bench_host_cost_subject <port>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillmere_base/log.hpp"
#include "quillmere_network/host.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_network/lan_auth.hpp"
#include "quillmere_network/media.hpp"
#include "quillmere_network/media_spawn.hpp"

namespace hv = quillmere_network::host_video;
namespace lan_auth = quillmere_network::lan_auth;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  const char* home = std::getenv("HOME");
  if (!home || !quillmere_base::log::init_file_logging(std::string(home) + "/host.log")) {
    std::fprintf(stderr, "no log file under HOME\n");
    return 1;
  }
  // SIGTERM and SIGINT are taken by sigwait below, on this thread only.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  quillmere_network::media::SessionSettings settings;
  settings.local_addresses = {"127.0.0.1"};
  quillmere_network::media::set_session_settings(settings);

  auto backends = hv::linux_engine_backends();
  backends.pipeline.make_audio_source = nullptr;
  auto engine = hv::HostVideoEngine::start(quillmere_codec::profile::NetworkProfile::Lan, std::move(backends));
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 1;
  }
  (*engine)->enable_control_channel(quillmere_network::host::ControlHostConfig::default_loopback());
  const auto key = lan_auth::SessionKey::generate();
  lan_auth::authorize_session_key(key, std::chrono::hours(1));
  hv::spawn_lan_media(*engine, "127.0.0.1:" + std::string(argv[1]));

  const std::string line = key.to_hex() + "\n";
  if (write(3, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  close(3);

  int signal = 0;
  sigwait(&quit, &signal);
  // The benchmark has read what it measures: end at once, without waiting
  // for a session to close.
  _exit(0);
}
