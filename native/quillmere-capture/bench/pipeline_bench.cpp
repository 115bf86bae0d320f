// Capture→encoded latency and CPU per frame of the whole pipeline at
// 1920×1080 and 60 fps under Xvfb with a moving pattern, the time of one
// screen grab with and without a privacy curtain up, the first frame after a
// curtain appears (how soon, and whether it is the whole desktop beneath),
// and the cost of our encoder (BGRA in, length-prefixed access unit out)
// against plain x264 encoding the same pictures already in I420.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <libyuv/convert_from_argb.h>

extern "C" {
#include <x264.h>
}

#include "../tests/x11_painter.hpp"
#include "quillmere_capture/pipeline.hpp"
#include "quillmere_capture/screen.hpp"
#include "quillmere_protocol/latency.hpp"
#include "quillmere_test/cpu_time.hpp"
#include "quillmere_test/services.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere_capture;
using quillmere_test::process_cpu_seconds;
using quillmere_test::thread_cpu_seconds;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1) + 0.5)];
}

void BM_CaptureToEncoded(benchmark::State& state) {
  quillmere_test::XvfbServer xvfb(kWidth, kHeight);
  testing::X11Painter painter(xvfb.display(), 0, 0, kWidth, kHeight);
  std::atomic<bool> painting{true};
  std::thread paint([&] {
    for (int t = 0; painting; ++t) {
      painter.moving_pattern(t);
      painter.sync();
      std::this_thread::sleep_for(16ms);
    }
  });

  for (auto _ : state) {
    auto config = pipeline::PipelineConfig::from_profile(quillmere_codec::profile::NetworkProfile::Lan, kWidth, kHeight);
    config.capture.captures_audio = false;
    auto backends = pipeline::linux_backends(xvfb.display());
    backends.make_audio_source = nullptr;
    backends.wake_displays = nullptr;
    const auto started = std::chrono::steady_clock::now();
    auto p = pipeline::CaptureEncodePipeline::start(config, backends);
    if (!p) {
      state.SkipWithError(p.error().to_string().c_str());
      break;
    }
    auto first = (*p)->recv_timeout(10s);
    const double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!first || !first->keyframe) {
      state.SkipWithError("no first keyframe");
      break;
    }
    // Settle, then measure a steady stretch.
    for (int i = 0; i < 30; ++i) (void)(*p)->recv_timeout(1s);
    std::vector<double> latencies_ms;
    // The painter stands in for the user's applications: its CPU is not ours.
    const double cpu0 = process_cpu_seconds() - thread_cpu_seconds(paint);
    const auto wall0 = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    while (latencies_ms.size() < 600) {
      auto f = (*p)->recv_timeout(1s);
      if (!f) break;
      latencies_ms.push_back((quillmere_protocol::latency::now_us() - f->captured_at_us) / 1000.0);
      bytes += f->data.size();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double own_cpu = process_cpu_seconds() - thread_cpu_seconds(paint) - cpu0;
    (*p)->stop();
    painting = false;
    paint.join();
    state.counters["first_keyframe_ms"] = first_ms;
    state.counters["p50_ms"] = percentile(latencies_ms, 0.5);
    state.counters["p95_ms"] = percentile(latencies_ms, 0.95);
    state.counters["fps"] = latencies_ms.size() / wall;
    state.counters["cpu_ms_per_frame"] = own_cpu * 1000 / latencies_ms.size();
    state.counters["cores"] = own_cpu / wall;
    state.counters["mbit_per_s"] = bytes * 8 / wall / 1e6;
  }
  if (painting) {
    painting = false;
    paint.join();
  }
}
BENCHMARK(BM_CaptureToEncoded)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 1920×1080 grab on the capture thread, until its frame is queued: the
// screen as it is (0), and with a privacy curtain over a desktop of a dozen
// windows (1), when the frame is composed on the X server from the windows
// beneath the curtain. The wall time includes the server's work.
// A desktop of a dozen overlapping windows, each with its own picture.
std::vector<std::unique_ptr<testing::X11Painter>> desktop_of_windows(const std::string& display) {
  std::vector<std::unique_ptr<testing::X11Painter>> desktop;
  for (int i = 0; i < 12; ++i) {
    auto window = std::make_unique<testing::X11Painter>(display, static_cast<std::int16_t>(i * 90),
                                                        static_cast<std::int16_t>(i * 40), 900, 600);
    window->moving_pattern(i);
    window->sync();
    desktop.push_back(std::move(window));
  }
  return desktop;
}

// The X11 backend on `display`, started and watched by a viewer.
std::unique_ptr<screen::CaptureBackend> watched_backend(const std::string& display, std::shared_ptr<FrameQueue> queue,
                                                        bool shows_cursor) {
  auto backend = screen::make_x11_backend(display, quillmere_base::Clock::system());
  CaptureSettings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.shows_cursor = shows_cursor;
  settings.captures_audio = false;
  if (!backend->start(settings, queue)) return nullptr;
  backend->set_watched(true);
  return backend;
}

void BM_ScreenGrab(benchmark::State& state) {
  quillmere_test::XvfbServer xvfb(kWidth, kHeight);
  auto desktop = desktop_of_windows(xvfb.display());
  auto queue = std::make_shared<FrameQueue>(4);
  auto backend = watched_backend(xvfb.display(), queue, true);
  if (!backend) {
    state.SkipWithError("the capture did not start");
    return;
  }
  std::optional<testing::X11Painter> curtain;
  if (state.range(0) != 0) {
    curtain.emplace(xvfb.display(), 0, 0, kWidth, kHeight);
    curtain->fill(0, 0, kWidth, kHeight, 0x101010);
    curtain->set_cardinal("_QUILLMERE_CURTAIN", 1);
    curtain->sync();
  }
  for (auto _ : state) {
    std::optional<CapturedFrame> frame;
    while (!frame && !backend->is_stopped()) {
      (void)backend->take_changes();
      backend->grab();
      frame = queue->take_newest();
    }
    benchmark::DoNotOptimize(frame);
  }
  (void)backend->stop();
}
BENCHMARK(BM_ScreenGrab)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first frame after a privacy curtain appears over a desktop of a dozen
// windows, as the host's curtain appears: a viewer connected (the capture
// watches and has redirected the windows), then the curtain, marked before it
// is mapped. Time: from the map (once the server has done it) to that frame
// in the queue. `pixels_not_beneath`: pixels of that frame that differ from
// the desktop as it was just before the curtain (0: the whole desktop).
void BM_FirstFrameBeneathCurtain(benchmark::State& state) {
  quillmere_test::XvfbServer xvfb(kWidth, kHeight);
  auto desktop = desktop_of_windows(xvfb.display());
  double not_beneath = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = std::make_shared<FrameQueue>(4);
    auto backend = watched_backend(xvfb.display(), queue, false);
    if (!backend) {
      state.SkipWithError("the capture did not start");
      break;
    }
    std::optional<CapturedFrame> before;
    while (!before && !backend->is_stopped()) {
      (void)backend->take_changes();
      backend->grab();
      before = queue->take_newest();
    }
    testing::X11Painter curtain(xvfb.display(), 0, 0, kWidth, kHeight, XCB_NONE, false);
    curtain.set_cardinal("_QUILLMERE_CURTAIN", 1);
    curtain.fill(0, 0, kWidth, kHeight, 0x101010);
    state.ResumeTiming();
    curtain.map();
    curtain.sync();
    std::optional<CapturedFrame> first;
    while (!first && !backend->is_stopped()) {
      if (!backend->take_changes()) {
        backend->wait_until(quillmere_base::Clock::system()->now() + 1s, {}, -1);
        continue;
      }
      backend->grab();
      first = queue->take_newest();
    }
    state.PauseTiming();
    if (!before || !first) {
      state.SkipWithError("no frame");
      break;
    }
    const std::uint8_t* a = before->surface->pixels();
    const std::uint8_t* b = first->surface->pixels();
    std::size_t differ = 0;
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) differ += std::memcmp(a + i * 4, b + i * 4, 3) != 0;
    not_beneath = std::max(not_beneath, static_cast<double>(differ));
    (void)backend->stop();
    state.ResumeTiming();
  }
  state.counters["pixels_not_beneath"] = not_beneath;
}
BENCHMARK(BM_FirstFrameBeneathCurtain)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same moving pattern as the X painter, drawn into memory.
std::vector<std::vector<std::uint8_t>> pattern_frames(int count) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (int t = 0; t < count; ++t) {
    std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 4);
    auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
      for (std::uint32_t y = y0; y < std::min(kHeight, y0 + h); ++y) {
        for (std::uint32_t x = x0; x < std::min(kWidth, x0 + w); ++x) {
          std::uint8_t* p = &px[(std::size_t{y} * kWidth + x) * 4];
          p[0] = rgb & 0xff;
          p[1] = (rgb >> 8) & 0xff;
          p[2] = (rgb >> 16) & 0xff;
          p[3] = 255;
        }
      }
    };
    fill(0, 0, kWidth, kHeight, 0x203040);
    fill((t * 16) % (kWidth - 200), kHeight / 3, 200, 200, 0xf0e010);
    for (int bar = 0; bar < 8; ++bar) fill(0, (t * 6 + bar * 130) % kHeight, kWidth, 24, 0x20a0f0 + bar * 0x101010);
    frames.push_back(std::move(px));
  }
  return frames;
}

quillmere_codec::profile::EncoderConfig lan_config() {
  return quillmere_codec::profile::NetworkProfile(quillmere_codec::profile::NetworkProfile::Lan)
      .to_encoder_config(kWidth, kHeight);
}

// Plain x264 with the settings our encoder uses.
x264_t* open_plain_x264(const quillmere_codec::profile::EncoderConfig& config) {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_width = static_cast<int>(config.width);
  p.i_height = static_cast<int>(config.height);
  p.i_csp = X264_CSP_I420;
  p.i_threads = std::min(4, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  const auto timescale = static_cast<std::uint32_t>(quillmere_codec::h264::timescale_for(config.fps));
  p.i_fps_num = timescale;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = timescale;
  p.b_vfr_input = 0;
  p.i_bframe = 0;
  p.i_keyint_max = static_cast<int>(config.keyframe_interval);
  p.b_repeat_headers = 1;
  p.b_annexb = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(config.bitrate / 1000);
  p.rc.i_vbv_max_bitrate = static_cast<int>(config.bitrate / 1000);
  p.rc.i_vbv_buffer_size = static_cast<int>(config.bitrate / 4000);
  p.i_log_level = X264_LOG_NONE;
  x264_param_apply_profile(&p, "baseline");
  return x264_encoder_open(&p);
}

void BM_EncoderVsPlainX264(benchmark::State& state) {
  const auto frames = pattern_frames(120);
  const auto config = lan_config();
  // Plain x264 takes the same pictures converted beforehand, so only the
  // conversion and the handing out of the access unit tell the two apart.
  std::vector<x264_picture_t> pictures(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    x264_picture_alloc(&pictures[i], X264_CSP_I420, kWidth, kHeight);
    const auto& img = pictures[i].img;
    libyuv::ARGBToI420(frames[i].data(), static_cast<int>(kWidth * 4), img.plane[0], img.i_stride[0], img.plane[1],
                       img.i_stride[1], img.plane[2], img.i_stride[2], kWidth, kHeight);
    pictures[i].i_pts = static_cast<std::int64_t>(i);
  }
  for (auto _ : state) {
    // Ours: BGRA → I420 (libyuv) → x264 → length-prefixed access unit.
    auto ours = quillmere_codec::h264::X264Encoder::with_rate_control(config, true);
    x264_t* plain = open_plain_x264(config);
    if (!ours || !plain) {
      state.SkipWithError("an encoder did not open");
      if (plain) x264_encoder_close(plain);
      break;
    }
    // The two take turns frame by frame, so a change in the load of a shared
    // machine weighs on both alike.
    std::chrono::duration<double, std::milli> ours_time{}, plain_time{};
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto encoded = (*ours)->encode_surface({frames[i].data(), kWidth, kHeight, kWidth * 4}, 0, i, false);
      benchmark::DoNotOptimize(encoded);
      const auto t1 = std::chrono::steady_clock::now();
      x264_nal_t* nals = nullptr;
      int n = 0;
      x264_picture_t out;
      benchmark::DoNotOptimize(x264_encoder_encode(plain, &nals, &n, &pictures[i], &out));
      ours_time += t1 - t0;
      plain_time += std::chrono::steady_clock::now() - t1;
    }
    x264_encoder_close(plain);
    state.counters["ours_ms_per_frame"] = ours_time.count() / frames.size();
    state.counters["plain_x264_ms_per_frame"] = plain_time.count() / frames.size();
    state.counters["ratio"] = ours_time / plain_time;
  }
  for (auto& pic : pictures) x264_picture_clean(&pic);
}
BENCHMARK(BM_EncoderVsPlainX264)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
