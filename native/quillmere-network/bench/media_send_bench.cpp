// The host's whole send path at 1920×1080 and 60 fps under Xvfb: X11 capture
// of a moving pattern, x264, the streaming loop, packetisation, the pacer
// chain, SRTP and the socket, serving a real viewer over 127.0.0.1. Reports
// the session's own capture→send percentiles per frame, the frame rate and
// bitrate it achieved, and the CPU cores this process used (the painter that
// stands in for the user's applications, and the viewer, are not counted).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "../../quillmere-capture/tests/x11_painter.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_network/media.hpp"
#include "quillmere_network/media_spawn.hpp"
#include "quillmere_test/cpu_time.hpp"
#include "quillmere_test/ports.hpp"
#include "quillmere_test/services.hpp"
#include "viewer_link.hpp"

namespace {

using namespace std::chrono_literals;
namespace hv = quillmere_network::host_video;
namespace media = quillmere_network::media;
namespace lan_auth = quillmere_network::lan_auth;
using quillmere_test::free_port;
using quillmere_test::process_cpu_seconds;
using quillmere_test::thread_cpu_seconds;

constexpr std::uint16_t kWidth = 1920, kHeight = 1080;

// Counts the session's periodic statistics records, each a log message starting with "streaming ",
// so callers can wait for whole statistics periods to pass.
std::size_t statistics_lines(const quillmere_base::log::Capture& logs) {
  std::size_t n = 0;
  for (const auto& record : logs.records()) n += record.message.starts_with("streaming ");
  return n;
}

// Sets up the host once (environment, painter thread, engine, LAN listener), then in each
// iteration connects one viewer, waits for 30 decoded frames and measures over two statistics
// periods.
void BM_SendPath(benchmark::State& state) {
  quillmere_base::log::Capture logs;
  quillmere_test::TempDir home;
  quillmere_test::XvfbServer xvfb(kWidth, kHeight);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  // An empty STUN list, no virtual display and a PulseAudio server path inside the fresh temporary
  // home keep the session on the plain Xvfb screen and loopback.
  setenv("STUN_URLS", "", 1);
  setenv("QUILLMERE_VIRTUAL_DISPLAY", "0", 1);
  setenv("PULSE_SERVER", ("unix:" + (home.path() / "no-pulse").string()).c_str(), 1);
  media::SessionSettings settings;
  settings.local_addresses = {"127.0.0.1"};
  media::set_session_settings(settings);

  quillmere_capture::testing::X11Painter painter(xvfb.display(), 0, 0, kWidth, kHeight);
  std::atomic<bool> painting{true};
  std::thread paint([&] {
    // One pattern step per pass with a 16 ms sleep, so the screen changes at most about 60 times a
    // second.
    for (int t = 0; painting; ++t) {
      painter.moving_pattern(t);
      painter.sync();
      std::this_thread::sleep_for(16ms);
    }
  });
  auto stop_painting = [&] {
    // exchange makes this callable twice, on the error path and at the end, without joining the
    // thread a second time.
    if (!painting.exchange(false)) return;
    paint.join();
  };

  auto backends = hv::linux_engine_backends();
  backends.pipeline.make_audio_source = nullptr;
  auto engine = hv::HostVideoEngine::start(quillmere_codec::profile::NetworkProfile::Lan, std::move(backends));
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    stop_painting();
    return;
  }
  const auto key = lan_auth::SessionKey::generate();
  lan_auth::authorize_session_key(key, 1h);
  const std::uint16_t port = free_port();
  hv::spawn_lan_media(*engine, "127.0.0.1:" + std::to_string(port));
  // The viewer may connect only once the listener has logged that it is up.
  quillmere_test::wait_until([&] { return logs.contains("signaling host listening on"); }, 20s);

  const auto kind = quillmere_test::ViewerPeer::available(quillmere_test::ViewerKind::Chromium)
                        ? quillmere_test::ViewerKind::Chromium
                        : quillmere_test::ViewerKind::Aiortc;
  for (auto _ : state) {
    media_session_test::ViewerLink link(kind);
    // A non-empty result from connect_lan counts as a failed connection.
    if (!link.connect_lan(port, key).empty() || !link.wait_decoded(30, 60s)) {
      state.SkipWithError("the viewer did not decode the stream");
      break;
    }
    // Two whole statistics periods of 10 s after the first.
    link.pump_until([&] { return statistics_lines(logs) >= 1; }, 30s);
    // Baseline taken after the first statistics line, so the window below begins on a period
    // boundary.
    const auto lines = statistics_lines(logs);
    // The painter thread's CPU time is subtracted at both ends, leaving only the host's own
    // threads in the process figure.
    const double cpu0 = process_cpu_seconds() - thread_cpu_seconds(paint);
    const auto wall0 = std::chrono::steady_clock::now();
    // Waits for two more lines than the baseline: with lines == 1 it waits until 3 are logged.
    link.pump_until([&] { return statistics_lines(logs) >= lines + 2; }, 40s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = process_cpu_seconds() - thread_cpu_seconds(paint) - cpu0;
    double fps = 0, kbps = 0, p50 = 0, p95 = 0;
    // Every matching line overwrites the figures, so the last statistics line in the log is
    // reported; sscanf must fill all four fields to count.
    for (const auto& record : logs.records()) {
      double f = 0, k = 0, a = 0, b = 0;
      if (std::sscanf(record.message.c_str(), "streaming %lf fps, %lf kbps, input %*f ev/s, %*u keyframe requests, "
                                              "capture→send p50 %lf ms p95 %lf ms", &f, &k, &a, &b) == 4) {
        fps = f;
        kbps = k;
        p50 = a;
        p95 = b;
      }
    }
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = p95;
    state.counters["fps"] = fps;
    state.counters["kbps"] = kbps;
    // CPU seconds over wall seconds: 12 s of CPU across a 20 s window gives 0.6 cores.
    state.counters["cores"] = cpu / wall;
    state.counters["decoded"] = static_cast<double>(link.frames_decoded());
  }
  (*engine)->stop_media();
  stop_painting();
}
// One iteration in real time, since the session setup and its measurement run only once.
BENCHMARK(BM_SendPath)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
