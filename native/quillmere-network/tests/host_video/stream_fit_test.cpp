// Stream fitting over fakes of the display system, power, windows and audio,
// on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <utility>
#include <map>
#include <thread>

#include "quillmere_base/log.hpp"
#include "quillmere_network/stream_fit.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere_network::host_video;
using quillmere_base::ManualClock;
using quillmere_capture::pipeline::StreamTarget;
using quillmere_capture::virtual_display::VirtualMode;

// Records every platform call in order; scripted answers.
struct Fake : quillmere_capture::virtual_display::DisplayBackend {
  mutable std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::string> calls;
  std::atomic<bool> locked{false};
  std::atomic<std::uint32_t> online{1};
  std::atomic<bool> creatable{true};
  std::atomic<bool> mode_ok{true};
  std::atomic<bool> intact{true};
  std::atomic<int> mirror_error{0};  // for mirroring onto the virtual display
  std::atomic<std::uint32_t> relay_cap{0};

  void note(std::string call) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }
  int count(const std::string& call) const {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  // Waits (in real time) until the call has been made `n` times.
  bool wait_count(const std::string& call, int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return std::count(calls.begin(), calls.end(), call) >= n; });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  std::optional<std::uint32_t> create(std::uint32_t, std::uint32_t) override {
    note("create");
    return creatable ? std::optional<std::uint32_t>(7) : std::nullopt;
  }
  bool set_mode(std::uint32_t, const VirtualMode& mode) override {
    note(fmt::format("set_mode {}x{}{}", mode.width, mode.height, mode.hidpi ? " hidpi" : ""));
    return mode_ok;
  }
  std::pair<std::uint32_t, std::uint32_t> current_pixels(std::uint32_t) override { return {0, 0}; }
  void destroy(std::uint32_t display) override { note(fmt::format("destroy {}", display)); }
  int mirror_displays_to(std::uint32_t target) override {
    note(fmt::format("mirror {}", target));
    return target ? mirror_error.load() : 0;
  }
  bool mirror_intact(std::uint32_t) override {
    note("intact?");
    return intact;
  }
  std::uint32_t other_online_displays(std::uint32_t) override { return online; }

  FitBackends backends(std::shared_ptr<ManualClock> clock, std::shared_ptr<Fake> self) {
    FitBackends b;
    b.displays = self;
    b.screen_locked = [this] {
      note("locked?");
      return locked.load();
    };
    b.session_started = [this] { note("session_started"); };
    b.session_ended = [this] { note("session_ended"); };
    b.save_window_frames = [this] {
      note("save_windows");
      return std::optional(2);
    };
    b.fit_windows_to_display = [this](std::uint32_t d) {
      note(fmt::format("fit_windows {}", d));
      return std::optional(1);
    };
    b.restore_windows = [this] {
      note("restore_windows");
      return 2;
    };
    b.set_pointer_display = [this](std::optional<std::uint32_t> d) {
      note(d ? fmt::format("pointer {}", *d) : "pointer main");
    };
    b.relay_bitrate_cap = [this] { return relay_cap.load(); };
    b.set_audio_preference = [this](std::uint8_t p) { note(fmt::format("audio_preference {}", p)); };
    b.set_audio_relayed = [this](bool r) { note(fmt::format("audio_relayed {}", r)); };
    b.capture_system_audio = [this](bool on) { note(fmt::format("system_audio {}", on)); };
    b.capture_screen = [this](bool on) { note(fmt::format("screen {}", on)); };
    b.clock = std::move(clock);
    return b;
  }
};

// Waits (in real time) for a condition that another thread brings about.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

struct FitFixture : testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Fake> fake = std::make_shared<Fake>();
  std::shared_ptr<ViewerState> viewer = std::make_shared<ViewerState>([this] { fake->note("content_filter"); });
  NetworkProfile preset = NetworkProfile::Lan;
  StreamResizer resizer{StreamTarget{std::nullopt, preset.to_encoder_config(1920, 1080)}};
  std::optional<StreamFit> fit;
  quillmere_base::log::Capture logs;

  void make(bool virtual_display = true) {
    fit.emplace(resizer, virtual_display, 1920, 1080, preset, fake->backends(clock, fake), viewer);
  }
  void SetUp() override { make(); }
  void TearDown() override {
    fit->shutdown();
  }
  // The capture's side: acknowledges every request, as the capture thread does.
  void acknowledge() { resizer.acknowledge(resizer.requested(), true); }
};

TEST(CapRules, PixelBitrateAndFrameRateCapsPerModeAndRoute) {
  struct Case {
    std::uint8_t mode;
    bool relayed;
    std::uint32_t relay_cap;
    bool reduced;
    std::uint64_t target;
    std::uint32_t pixels, bitrate, fps;
  };
  const std::uint64_t k4k = 3840ull * 2160, k720 = 1280ull * 720, kVga = 640ull * 480;
  const Case cases[] = {
      {0, false, 0, false, k4k, 1'024'000, 2'000'000, 30},        // DataSaver, direct
      {2, false, 0, false, k4k, 0, 0, 0},                         // AutoQuality, direct: no caps
      {3, false, 0, false, k4k, 0, 0, 0},                         // HighQuality, direct
      {1, false, 0, false, k4k, 0, 10'000'000, 0},                // AutoSpeed, direct
      {2, true, 3'000'000, false, k4k, 1'398'784, 3'000'000, 0},  // relay below 4 Mbps
      {2, true, 0, false, k4k, 1'398'784, 2'000'000, 0},          // relay without a cap
      {2, true, 6'000'000, false, k4k, 3'145'728, 6'000'000, 0},  // fast relay
      {1, true, 12'000'000, false, k4k, 3'145'728, 10'000'000, 0},
      {0, true, 12'000'000, false, k4k, 1'024'000, 2'000'000, 30},
      {2, false, 0, true, k4k, 2'073'600, 0, 0},     // reduced: a quarter
      {2, false, 0, true, k720, 518'400, 0, 0},      // never below 518,400
      {2, false, 0, true, kVga, 307'200, 0, 0},      // unless the target is smaller
      {3, false, 0, true, k4k, 0, 0, 0},             // HighQuality ignores the step
      {0, false, 0, true, k4k, 518'400, 2'000'000, 30},
      {2, true, 0, true, k4k, 518'400, 2'000'000, 0},
      {7, false, 0, false, k4k, 0, 0, 0},            // an unknown mode reads as AutoQuality
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " relayed " << c.relayed << " relay cap "
                                    << c.relay_cap << " reduced " << c.reduced << " target " << c.target);
    EXPECT_EQ(pixel_cap_rule(c.mode, c.relayed, c.reduced, c.relay_cap, c.target), c.pixels);
    EXPECT_EQ(bitrate_cap_rule(c.mode, c.relayed, c.relay_cap), c.bitrate);
    EXPECT_EQ(fps_cap_rule(c.mode), c.fps);
  }
}

TEST_F(FitFixture, ARelayedRouteCapsBitrateAndPixelsAndADirectRouteLiftsThem) {
  fake->relay_cap = 3'000'000;
  fit->route(true);
  EXPECT_TRUE(viewer->is_viewer_connected());
  EXPECT_EQ(resizer.bitrate_cap(), 3'000'000u);
  EXPECT_EQ(resizer.pixel_cap(), 1'398'784u);
  EXPECT_TRUE(logs.contains("route=relay — stream capped at 3000 kbps, Some(1398784) px"));
  EXPECT_TRUE(logs.contains("viewer connection state changed: connected"));
  // The screen is captured before the viewer is reported (the report puts up the privacy curtain).
  EXPECT_EQ(fake->take(), (std::vector<std::string>{"screen true", "session_started", "content_filter",
                                                    "system_audio true", "audio_relayed true"}));

  fit->route(false);
  EXPECT_EQ(resizer.bitrate_cap(), std::nullopt);
  EXPECT_EQ(resizer.pixel_cap(), std::nullopt);
  EXPECT_TRUE(logs.contains("direct route — stream caps lifted"));
  EXPECT_EQ(fake->take(), (std::vector<std::string>{"session_started", "audio_relayed false"}));  // no second connect
}

TEST_F(FitFixture, PreferencesSetTheCapsAndHighQualityClearsTheReducedStep) {
  fit->route(false);
  const auto requested = resizer.requested();
  fit->preferences(VideoQualityMode::DataSaver, AudioQualityPreference::Lossless);
  EXPECT_EQ(resizer.bitrate_cap(), 2'000'000u);
  EXPECT_EQ(resizer.pixel_cap(), 1'024'000u);
  EXPECT_EQ(resizer.fps_cap(), 30u);
  EXPECT_EQ(resizer.requested(), requested + 2);  // pixel and frame-rate caps reach the capture
  EXPECT_TRUE(logs.contains(
      "stream preferences updated: video=DataSaver audio=Lossless (cap=Some(2000000) bps, px=Some(1024000), fps=Some(30))"));

  fit->preferences(VideoQualityMode::AutoQuality, AudioQualityPreference::Auto);
  fit->reduce(true);  // 1920 × 1080 target: a quarter is 518,400
  EXPECT_EQ(resizer.pixel_cap(), 518'400u);
  EXPECT_TRUE(logs.contains("stream 1920x1080 limited to 518400 px"));
  fit->preferences(VideoQualityMode::HighQuality, AudioQualityPreference::Auto);
  EXPECT_FALSE(fit->reduced());
  EXPECT_EQ(resizer.pixel_cap(), std::nullopt);
  fit->preferences(VideoQualityMode::AutoQuality, AudioQualityPreference::Auto);
  fit->reduce(true);
  fit->reduce(false);
  EXPECT_TRUE(logs.contains("stream 1920x1080 limited to full size px"));
}

TEST_F(FitFixture, AViewportMakesAVirtualDisplayOfItsShapeAndTheSameModeAgainChangesNothing) {
  fit->route(false);
  fake->take();
  fit->fit(2880, 1800, 200);
  EXPECT_EQ(resizer.display(), 7u);
  EXPECT_EQ(resizer.target().width, 2880u);
  EXPECT_EQ(resizer.target().height, 1800u);
  EXPECT_TRUE(logs.contains("viewer 2880x1800@200% → virtual display 7 1440x900 pt → stream 2880x1800 @ 20000 kbps"));
  EXPECT_EQ(fake->take(), (std::vector<std::string>{"locked?", "save_windows", "create", "set_mode 1440x900 hidpi",
                                                    "mirror 7", "pointer 7"}));
  fit->fit(2880, 1800, 200);
  EXPECT_EQ(fake->take(), (std::vector<std::string>{"locked?", "pointer 7"}));
  // The window fitter runs once, 600 ms after the mode change.
  ASSERT_TRUE(clock->wait_for_sleepers(2));  // the window fitter and the mirror watchdog
  clock->advance(600ms);
  EXPECT_TRUE(fake->wait_count("fit_windows 7", 1));
  EXPECT_TRUE(eventually([&] { return logs.contains("fitted 1 window(s) onto virtual display 7"); }));
}

TEST_F(FitFixture, FailuresFallBackToFittingTheStreamOnThePhysicalDisplay) {
  fit->route(false);
  fit->fit(0, 600, 100);
  EXPECT_TRUE(logs.contains("empty viewer area 0x600; fitting the stream to the viewer instead"));
  EXPECT_EQ(resizer.display(), std::nullopt);

  fake->creatable = false;
  fit->fit(800, 600, 100);
  EXPECT_TRUE(logs.contains(
      "virtual display: CGVirtualDisplay unavailable or creation refused; fitting the stream to the viewer instead"));
  EXPECT_EQ(resizer.target().width, 800u);  // the LAN preset at 1920 × 1080 fitted to 800 × 600
  EXPECT_EQ(fit->virtual_display_id(), std::nullopt);

  fake->creatable = true;
  fake->mode_ok = false;
  fit->fit(800, 600, 100);
  EXPECT_EQ(fit->virtual_display_id(), std::nullopt);  // a display that never showed a mode is removed
  EXPECT_EQ(fake->count("destroy 7"), 1);

  // Without the switch there is no slot: a plain fit.
  make(false);
  fake->take();
  fit->fit(1280, 720, 100);
  EXPECT_EQ(fake->take(), std::vector<std::string>{});
  EXPECT_EQ(resizer.target().width, 1280u);
}

TEST_F(FitFixture, AViewportParkedWhileTheScreenIsLockedIsAppliedAboutOneSecondAfterUnlock) {
  fit->route(false);
  fake->locked = true;
  fit->fit(1280, 720, 100);
  fit->fit(1600, 1000, 100);  // replaces the parked one; no second watcher
  EXPECT_EQ(fit->pending_viewport(), (StreamFit::Viewport{1600, 1000, 100}));
  EXPECT_EQ(resizer.display(), std::nullopt);
  EXPECT_EQ(resizer.target().width, 1600u);  // meanwhile the stream follows the viewer
  EXPECT_EQ(fake->count("create"), 0);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(clock->sleepers(), 1);

  const int checks = fake->count("locked?");
  clock->advance(1s);  // still locked
  ASSERT_TRUE(fake->wait_count("locked?", checks + 1));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  fake->locked = false;
  clock->advance(1s);
  ASSERT_TRUE(fake->wait_count("create", 1));
  ASSERT_TRUE(eventually([&] { return resizer.display() == 7u; }));
  EXPECT_EQ(fit->pending_viewport(), std::nullopt);
  EXPECT_TRUE(logs.contains("Mac is locked — virtual display deferred until it is unlocked"));
  EXPECT_TRUE(logs.contains("Mac unlocked — moving the session onto a virtual display"));
}

TEST_F(FitFixture, TheLockWatcherGivesUpWhenTheViewerLeaves) {
  fit->route(false);
  fake->locked = true;
  fit->fit(1280, 720, 100);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  viewer->notify_viewer_connected(false);
  clock->advance(1s);
  // The watcher clears the parked viewport and ends.
  EXPECT_TRUE(eventually([&] { return !fit->pending_viewport(); }));
}

TEST_F(FitFixture, TheMirrorWatchdogReMirrorsAndWarnsAtMostEvery30Seconds) {
  fit->route(false);
  fit->fit(1280, 720, 100);
  ASSERT_TRUE(clock->wait_for_sleepers(2));  // window fitter and watchdog
  fake->intact = false;
  fake->mirror_error = 5;
  auto warnings = [&] {
    int n = 0;
    for (const auto& r : logs.records()) n += r.message == "virtual display: mirroring displays to 7: CGError 5; will retry";
    return n;
  };
  for (int second = 1; second <= 31; ++second) {
    clock->advance(1s);
    if (second == 1) {
      ASSERT_TRUE(fake->wait_count("fit_windows 7", 1));  // the window fitter is done
    }
    ASSERT_TRUE(fake->wait_count("intact?", second));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(warnings(), second <= 30 ? 1 : 2) << "after " << second << " s";
  }
  fake->mirror_error = 0;
  clock->advance(1s);
  ASSERT_TRUE(fake->wait_count("intact?", 32));
  ASSERT_TRUE(clock->wait_for_sleepers(2));  // a new window fitter beside the watchdog
  EXPECT_TRUE(logs.contains(
      "displays were rearranged (lid closed or a display came or went) — virtual display 7 is the main display again"));
}

TEST_F(FitFixture, ResetFollowsItsOrderAndRemovesTheVirtualDisplayAfterTheCaptureLeftIt) {
  fake->relay_cap = 3'000'000;
  fit->route(true);
  fit->preferences(VideoQualityMode::DataSaver, AudioQualityPreference::Lossless);
  fit->fit(1280, 720, 100);
  resizer.set_rate(1'000'000);
  resizer.set_hide_cursor(true);
  fake->take();

  // The capture thread acknowledges what reset asks of it.
  std::atomic<bool> done{false};
  std::thread capture([&] {
    while (!done) {
      acknowledge();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread resetting([&] { fit->reset(); });
  ASSERT_TRUE(fake->wait_count("mirror 0", 1));
  ASSERT_TRUE(fake->wait_count("destroy 7", 1));
  clock->wait_for_sleepers(3);  // window fitter, watchdog, reset's 600 ms pause
  clock->advance(600ms);
  resetting.join();
  done = true;
  capture.join();

  EXPECT_EQ(fake->take(),
            (std::vector<std::string>{"system_audio false", "screen false", "session_ended", "audio_preference 0",
                                      "mirror 0", "pointer main", "mirror 0", "destroy 7", "restore_windows"}));
  EXPECT_FALSE(viewer->is_viewer_connected());
  EXPECT_EQ(resizer.bitrate_cap(), std::nullopt);
  EXPECT_EQ(resizer.rate(), std::nullopt);
  EXPECT_EQ(resizer.pixel_cap(), std::nullopt);
  EXPECT_EQ(resizer.fps_cap(), std::nullopt);
  EXPECT_FALSE(resizer.hide_cursor());
  EXPECT_EQ(fit->quality(), 2);
  EXPECT_FALSE(fit->relayed());
  EXPECT_EQ(resizer.snapshot(), (StreamTarget{std::nullopt, preset.to_encoder_config(1920, 1080)}));
  EXPECT_TRUE(logs.contains("viewer connection state changed: disconnected"));
  EXPECT_TRUE(logs.contains("stream back to profile size 1920x1080"));
  EXPECT_TRUE(logs.contains("restored 2 window(s) to their pre-session frames"));
  EXPECT_FALSE(logs.contains("capture still on virtual display"));
}

TEST_F(FitFixture, ResetWithoutAVirtualDisplaySkipsItsWaits) {
  fit->route(false);
  fake->take();
  fit->reset();  // on this thread: a wait on the manual clock would never return
  EXPECT_EQ(fake->take(), (std::vector<std::string>{"system_audio false", "screen false", "session_ended",
                                                    "audio_preference 0", "pointer main", "restore_windows"}));
  fit->reset();  // a second reset finds nothing to undo
  EXPECT_EQ(fake->take(), (std::vector<std::string>{"screen false", "session_ended", "audio_preference 0",
                                                    "pointer main", "restore_windows"}));
}

TEST_F(FitFixture, TheScreenIsCapturedFromAViewersArrivalUntilTheReset) {
  std::atomic<bool> stopped{true};
  fit->viewer_arriving(&stopped);  // a stopped session's late arrival
  EXPECT_EQ(fake->take(), std::vector<std::string>{});
  fit->viewer_arriving();
  EXPECT_EQ(fake->take(), std::vector<std::string>{"screen true"});
  EXPECT_FALSE(viewer->is_viewer_connected());
  fit->reset();  // also for a viewer who never connected
  const auto calls = fake->take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "screen false");
}

TEST_F(FitFixture, ASupersededRunsLateResetIsSkipped) {
  const auto first = fit->begin_run();
  fit->route(false);
  const auto second = fit->begin_run();  // the next session starts before the first one's end
  fit->route(true);
  fake->take();
  fit->end_run(first);
  EXPECT_TRUE(viewer->is_viewer_connected());
  EXPECT_EQ(fake->take(), std::vector<std::string>{});
  fit->end_run(second);
  EXPECT_FALSE(viewer->is_viewer_connected());
}

// A session's route (on its blocking executor) and the reset that ends a run
// (on the media thread) may meet. The viewer's connected flag and the system
// audio's capture change together: no capture runs while the viewer reads as
// disconnected. Here the reset comes while the capture is starting, which
// takes a while on a real sound server.
TEST_F(FitFixture, AResetDuringARouteLeavesTheCaptureAndTheConnectedFlagAgreeing) {
  std::atomic<bool> capturing{false};
  std::thread reset;
  auto backends = fake->backends(clock, fake);
  backends.capture_system_audio = [&](bool on) {
    if (on && !reset.joinable()) {
      reset = std::thread([&] { fit->reset(); });
      // Until the reset has reported the viewer gone, or for a while when it
      // cannot (it waits for this route to finish).
      for (int i = 0; i < 100 && viewer->is_viewer_connected(); ++i) std::this_thread::sleep_for(5ms);
    }
    capturing.store(on);
  };
  fit->shutdown();
  fit.emplace(resizer, true, 1920, 1080, preset, std::move(backends), viewer);
  fit->route(false);
  reset.join();
  EXPECT_FALSE(viewer->is_viewer_connected());
  EXPECT_FALSE(capturing.load()) << "the capture runs on while the viewer reads as disconnected";
}

TEST(ViewerState, ReportsChangesOnlyAndCallsTheListenerOutsideItsLock) {
  quillmere_base::log::Capture logs;
  int refreshes = 0;
  ViewerState state([&] { ++refreshes; });
  std::vector<bool> heard;
  state.set_viewer_state_listener([&](bool connected) {
    heard.push_back(connected);
    state.set_viewer_state_listener([&](bool c) { heard.push_back(!c); });  // may replace itself
  });
  EXPECT_FALSE(state.notify_viewer_connected(false));
  EXPECT_TRUE(state.notify_viewer_connected(true));
  EXPECT_FALSE(state.notify_viewer_connected(true));
  EXPECT_TRUE(state.notify_viewer_connected(false));
  EXPECT_EQ(heard, (std::vector<bool>{true, true}));
  EXPECT_EQ(refreshes, 1);
  state.set_viewer_state_listener(std::nullopt);
  EXPECT_TRUE(state.notify_viewer_connected(true));
  EXPECT_EQ(heard.size(), 2u);
  int lines = 0;
  for (const auto& r : logs.records()) lines += r.message.starts_with("viewer connection state changed");
  EXPECT_EQ(lines, 3);
}

}  // namespace
