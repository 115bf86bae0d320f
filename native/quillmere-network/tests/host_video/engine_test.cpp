// The frame forwarder, the environment switches and the engine over the
// simulated capture backend and encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iterator>
#include <thread>

#include "quillmere_base/log.hpp"
#include "quillmere_capture/sim/sim_screen.hpp"
#include "quillmere_capture/virtual_display.hpp"
#include "quillmere_codec/sim/fake_encoder.hpp"
#include "quillmere_network/frame_bell.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_test/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere_network::host_video;
using quillmere_base::RecvError;

// Hands out `count` frames, then reports the pipeline closed.
class ScriptedFrames final : public EncodedFrameSource {
 public:
  // left_ starts at count, so ScriptedFrames(0) reports Closed on the very first receive.
  explicit ScriptedFrames(int count) : left_(count) {}
  bool is_running() const override { return !stopped_; }
  // The timeout is ignored and the call never blocks: each call hands out one frame until left_
  // reaches zero, and every call after that fails with Closed.
  quillmere_base::Result<EncodedFrame, RecvError> recv_timeout(std::chrono::nanoseconds) override {
    if (left_ == 0) return quillmere_base::fail(RecvError::Closed);
    --left_;
    EncodedFrame frame;
    // Every frame carries the same five bytes; the forwarder tests only count frames and never
    // look at their content.
    frame.data = {0, 0, 0, 1, 0x41};
    return frame;
  }
  // The forwarder tests use stopped() to check that forward_frames stops its source on each way
  // out.
  void stop() override { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  // Frames still to hand out, counted down by recv_timeout.
  int left_;
  bool stopped_ = false;
};

// Forty frames meet a channel nobody drains. Only 16 end up queued, so the other 24 find it full
// and are dropped rather than blocking the forwarder. The keyframe request and its log line should
// appear only in the pass where a viewer is connected.
TEST(FrameForwarder, FramesNobodyTakesAreDroppedAndAskForAKeyframeOnlyWhileAViewerIsConnected) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "viewer connected" : "no viewer");
    // Collects the log lines written during this pass, so the keyframe message can be checked.
    quillmere_base::log::Capture logs;
    ViewerState viewer;
    viewer.notify_viewer_connected(connected);
    auto [sender, receiver] = quillmere_base::bounded_channel<EncodedFrame>(kFrameChannelDepth);
    ScriptedFrames source(40);
    std::atomic<bool> shutdown{false}, keyframe{false};
    // Runs on the test thread and returns once the source reports Closed. The sender is moved in,
    // so the channel's only sender goes with it.
    forward_frames(source, std::move(sender), shutdown, keyframe, viewer);

    EXPECT_EQ(receiver.size(), 16u);
    EXPECT_EQ(keyframe.load(), connected);
    EXPECT_EQ(logs.contains("media forwarder: channel full or closed — requesting keyframe"), connected);
    // A source that closes on its own is still stopped by the forwarder.
    EXPECT_TRUE(source.stopped());
    // The session's source closes once the queued frames are taken.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(receiver.try_recv());
    // With the 16 frames taken and the sender released by forward_frames, the channel now reports
    // Closed instead of empty.
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Closed);
  }
}

// Shutdown is already set before the call, so the forwarder takes none of the 1000 frames yet
// still stops the source.
TEST(FrameForwarder, ShutdownEndsItAndStopsTheSource) {
  ViewerState viewer;
  auto [sender, receiver] = quillmere_base::bounded_channel<EncodedFrame>(kFrameChannelDepth);
  ScriptedFrames source(1000);
  std::atomic<bool> shutdown{true}, keyframe{false};
  forward_frames(source, std::move(sender), shutdown, keyframe, viewer);
  EXPECT_TRUE(source.stopped());
  EXPECT_EQ(receiver.size(), 0u);
}

// Each switch function is checked against every value: only the exact string "0" turns it off.
// Padded or repeated zeros, "false", empty, unset and a non-text byte all leave it on.
TEST(Switches, OffOnlyForExactlyZero) {
  const std::pair<const char*, bool (*)()> switches[] = {{"QUILLMERE_VIRTUAL_DISPLAY", virtual_display_enabled},
                                                         {"QUILLMERE_ADAPTIVE_BITRATE", adaptive_bitrate_enabled},
                                                         {"QUILLMERE_PACING", pacing_enabled},
                                                         {"QUILLMERE_PORT_MAPPING", port_mapping_enabled}};
  // nullopt stands for the variable being unset rather than set to some string.
  const std::pair<std::optional<const char*>, bool> values[] = {
      {"0", false}, {"00", true}, {" 0", true}, {"false", true}, {"", true}, {std::nullopt, true}, {"\xff", true}};
  for (const auto& [name, read] : switches) {
    for (const auto& [value, on] : values) {
      // The trace names the variable and its value, so a failing expectation shows which pair
      // broke.
      SCOPED_TRACE(testing::Message() << name << "=" << value.value_or("(unset)"));
      if (value) {
        setenv(name, *value, 1);
      } else {
        unsetenv(name);
      }
      // The reader's answer changes between calls in the same process, so each call reads the
      // environment anew.
      EXPECT_EQ(read(), on);
    }
    // Each variable is left unset, so later tests start from the default.
    unsetenv(name);
  }
}

// A system-audio source that only records whether it runs.
class RecordingAudio final : public quillmere_capture::system_audio::SystemAudioSource {
 public:
  // The flag is shared, so the test can still observe the source after the engine has taken
  // ownership of it.
  explicit RecordingAudio(std::shared_ptr<std::atomic<bool>> running) : running_(std::move(running)) {}
  quillmere_base::Result<void, quillmere_capture::system_audio::AudioError> start(
      std::shared_ptr<quillmere_capture::system_audio::AudioQueue>) override {
    // Start ignores the queue and always succeeds; only the running flag changes.
    running_->store(true);
    return {};
  }
  void stop() override { running_->store(false); }
  bool is_running() const override { return running_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> running_;
};

// An engine over the simulated screen and encoder; blocking work runs at once on the caller.
struct EngineFixture : testing::Test {
  // The capture factory and the test share this one SimScreen. The test reads its streaming and
  // watched fields under screen->mutex.
  std::shared_ptr<quillmere_capture::sim::SimScreen> screen = std::make_shared<quillmere_capture::sim::SimScreen>();
  std::shared_ptr<ViewerState> viewer = std::make_shared<ViewerState>();
  // Records the order of session_started and session_ended calls made through the fit hooks.
  std::vector<std::string> calls;
  // Returned by main_display_size; it stays nullopt unless a test sets it.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> display_size;

  // Builds fresh backends for each start. Capture permission is always granted, and the fit hooks
  // are stubs that report zero windows, no relay cap and no lock. Blocking work runs inline, so
  // its effects are visible as soon as the engine call returns.
  EngineBackends backends() {
    EngineBackends b;
    b.pipeline.clock = quillmere_base::Clock::system();
    // The lambda copies the shared pointer, so every capture backend the engine makes watches the
    // same screen the test inspects.
    b.pipeline.make_capture = [screen = screen, clock = b.pipeline.clock] {
      return quillmere_capture::sim::make_sim_backend(screen, clock);
    };
    b.pipeline.make_encoder =
        quillmere_codec::sim::fake_encoder_factory(std::make_shared<quillmere_codec::sim::FakeEncoderScript>());
    b.pipeline.check_permission = [] { return quillmere_base::Result<void, quillmere_capture::CaptureError>{}; };
    // Captures this, which is safe because each engine is created and dropped inside the test
    // body.
    b.main_display_size = [this] { return display_size; };
    b.fit.screen_locked = [] { return false; };
    b.fit.session_started = [this] { calls.push_back("session_started"); };
    b.fit.session_ended = [this] { calls.push_back("session_ended"); };
    b.fit.save_window_frames = [] { return std::optional(0); };
    b.fit.fit_windows_to_display = [](std::uint32_t) { return std::optional(0); };
    b.fit.restore_windows = [] { return 0; };
    b.fit.set_pointer_display = [](std::optional<std::uint32_t>) {};
    b.fit.relay_bitrate_cap = [] { return 0u; };
    b.fit.set_audio_preference = [](std::uint8_t) {};
    b.fit.set_audio_relayed = [](bool) {};
    b.fit.clock = quillmere_base::Clock::system();
    b.viewer = viewer;
    b.run_blocking = [](std::function<void()> work) { work(); };
    return b;
  }
};

// A width of zero makes the reported size unusable, so the engine falls back to 1920x1080 at 60
// fps on the Lan profile.
TEST_F(EngineFixture, AMainDisplayWithoutASizeStartsThePipelineAt1920x1080) {
  display_size = std::pair(0u, 900u);
  auto engine = HostVideoEngine::start(NetworkProfile::Lan, backends());
  ASSERT_TRUE(engine) << engine.error();
  const auto target = (*engine)->fit().resizer().target();
  EXPECT_EQ(target.width, 1920u);
  EXPECT_EQ(target.height, 1080u);
  EXPECT_EQ((*engine)->fps(), 60.0);
}

TEST_F(EngineFixture, TheScreenIsCapturedOnlyWhileAViewerIsServedWhoseFirstFrameIsAKeyframe) {
  auto engine = HostVideoEngine::start(NetworkProfile::Lan, backends());
  ASSERT_TRUE(engine) << engine.error();
  // Read under the screen's mutex because the capture side writes watched from its own thread.
  auto watched = [&] {
    std::lock_guard lock(screen->mutex);
    return screen->watched;
  };
  // Hosting with nobody connected: the capture is told so, and grabs nothing.
  ASSERT_TRUE(quillmere_test::wait_until([&] {
    std::lock_guard lock(screen->mutex);
    return screen->streaming;
  }));
  // While nobody is connected the capture is streaming but not watched, and the change just made
  // produces no frame.
  EXPECT_FALSE(watched());
  screen->change();

  // A viewer arrives: the capture gets ready while it connects.
  auto hooks = (*engine)->begin_media({});
  // Arrival alone makes the capture watch the screen, while the viewer is still not counted as
  // connected.
  hooks.on_viewer_arriving();
  ASSERT_TRUE(quillmere_test::wait_until(watched));
  EXPECT_FALSE(viewer->is_viewer_connected());
  auto first = (*engine)->frames()->recv_for(10s);  // the forwarder hands the pipeline's frames on
  ASSERT_TRUE(first);
  // The first frame a viewer gets must be a keyframe, so it can decode from it.
  EXPECT_TRUE(first->keyframe);

  (*engine)->stop_media();
  EXPECT_TRUE(quillmere_test::wait_until([&] { return !watched(); }));
}

// A denied capture permission makes start fail. Its error is prefixed with the pipeline's name.
TEST_F(EngineFixture, APipelineThatCannotStartIsTheEnginesError) {
  auto b = backends();
  b.pipeline.check_permission = [] {
    return quillmere_base::Result<void, quillmere_capture::CaptureError>(
        quillmere_base::fail(quillmere_capture::CaptureError::permission_denied()));
  };
  auto engine = HostVideoEngine::start(NetworkProfile::Lan, std::move(b));
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().starts_with("capture/encode pipeline: ")) << engine.error();
}

TEST_F(EngineFixture, HooksSteerTheFitAndStoppingMediaEndsTheSessionAndResets) {
  // Adaptive bitrate on (unset) and pacing off, so a rate hook exists and reports pacing false.
  unsetenv("QUILLMERE_ADAPTIVE_BITRATE");
  setenv("QUILLMERE_PACING", "0", 1);
  auto engine = HostVideoEngine::start(NetworkProfile::Lan, backends());
  ASSERT_TRUE(engine);
  (*engine)->enable_control_channel({});
  int aborted = 0;
  auto hooks = (*engine)->begin_media([&] { ++aborted; });
  ASSERT_TRUE(hooks.control);
  ASSERT_TRUE(hooks.rate);
  EXPECT_FALSE(hooks.rate->pacing);
  // Profile 2 under Lan. The DataSaver preference below drops it to 0 and caps the fps at 30.
  EXPECT_EQ(hooks.rate->profile(), 2);
  // The hooks and the engine share one keyframe flag.
  EXPECT_EQ(hooks.keyframe_requested, (*engine)->keyframe_requested());
  // A route marks the viewer connected.
  hooks.on_route(false);
  EXPECT_TRUE(viewer->is_viewer_connected());
  const auto requested = (*engine)->fit().resizer().requested();
  // Two cursor notices raise the requested count by only one, so a repeated notice is not counted
  // again.
  hooks.on_viewer_cursor();
  hooks.on_viewer_cursor();
  EXPECT_TRUE((*engine)->fit().resizer().hide_cursor());
  EXPECT_EQ((*engine)->fit().resizer().requested(), requested + 1);
  // The rate hook sets the resizer's rate directly; stop_media clears it back to nullopt.
  hooks.rate->set_rate(3'000'000);
  EXPECT_EQ((*engine)->fit().resizer().rate(), 3'000'000u);
  (*hooks.control->stream_preferences_handler)({VideoQualityMode::DataSaver, AudioQualityPreference::Auto});
  EXPECT_EQ((*engine)->fit().resizer().fps_cap(), 30u);
  EXPECT_EQ(hooks.rate->profile(), 0);
  (*hooks.control->viewport_handler)(1280, 720, 100);  // no virtual display backend: the stream is fitted
  EXPECT_EQ((*engine)->fit().resizer().target().width, 1280u);

  (*engine)->stop_media();
  // stop_media sets the session's stop flag and calls the abort callback exactly once.
  EXPECT_TRUE(hooks.stop->load());
  EXPECT_EQ(aborted, 1);
  EXPECT_FALSE(viewer->is_viewer_connected());
  EXPECT_EQ((*engine)->fit().resizer().rate(), std::nullopt);
  (*engine)->stop_media();  // no session: nothing to abort, the fit is still reset
  EXPECT_EQ(aborted, 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "session_ended"), 3);  // begin_media's, then two stops

  setenv("QUILLMERE_ADAPTIVE_BITRATE", "0", 1);
  // With adaptive bitrate switched off, a new session gets no rate hook.
  EXPECT_FALSE((*engine)->begin_media({}).rate);
  unsetenv("QUILLMERE_ADAPTIVE_BITRATE");
  unsetenv("QUILLMERE_PACING");
}

// A session stopped by the next spawn may still be closing: its ICE can
// connect within its grace, after the next run has begun. Its route must not
// report a viewer, start the system audio or set caps.
TEST_F(EngineFixture, AStoppedSessionsLateRouteLeavesTheNextSessionAlone) {
  auto capturing = std::make_shared<std::atomic<bool>>(false);
  auto b = backends();
  // The engine builds its audio source through this factory, and the shared flag reports whether
  // that source runs.
  b.pipeline.make_audio_source = [capturing] { return std::make_unique<RecordingAudio>(capturing); };
  auto engine = HostVideoEngine::start(NetworkProfile::Lan, std::move(b));
  ASSERT_TRUE(engine) << engine.error();
  auto older = (*engine)->begin_media({});
  auto newer = (*engine)->begin_media({});  // stops the older session and resets the fit
  // The older session's route comes after it was stopped, so it changes neither the viewer, the
  // audio nor the cap.
  older.on_route(true);
  EXPECT_FALSE(viewer->is_viewer_connected());
  EXPECT_FALSE(capturing->load());
  EXPECT_EQ((*engine)->fit().resizer().bitrate_cap(), std::nullopt);

  newer.on_route(true);
  EXPECT_TRUE(viewer->is_viewer_connected());
  EXPECT_TRUE(capturing->load());
  // The current session's route(true) sets a 2,000,000 bitrate cap even though the stub relay cap
  // returns 0.
  EXPECT_EQ((*engine)->fit().resizer().bitrate_cap(), 2'000'000u);
  (*engine)->stop_media();
  // Stopping media stops the system audio the route started.
  EXPECT_FALSE(capturing->load());
}

// A display system that can always make the one virtual display asked for.
struct SpareDisplays final : quillmere_capture::virtual_display::DisplayBackend {
  // Counts create calls. Every create succeeds and returns id 7.
  std::atomic<int> created{0};
  std::optional<std::uint32_t> create(std::uint32_t, std::uint32_t) override {
    ++created;
    return 7;
  }
  bool set_mode(std::uint32_t, const quillmere_capture::virtual_display::VirtualMode&) override { return true; }
  std::pair<std::uint32_t, std::uint32_t> current_pixels(std::uint32_t) override { return {0, 0}; }
  void destroy(std::uint32_t) override {}
  int mirror_displays_to(std::uint32_t) override { return 0; }
  bool mirror_intact(std::uint32_t) override { return true; }
  std::uint32_t other_online_displays(std::uint32_t) override { return 0; }
};

// The stopped session's input pipeline may still drain beside the next
// session: its viewer's viewport and preferences belong to no one any more.
TEST_F(EngineFixture, AStoppedSessionsLateViewportAndPreferencesLeaveTheNextSessionAlone) {
  auto displays = std::make_shared<SpareDisplays>();
  auto b = backends();
  b.fit.displays = displays;
  // Unset means the virtual display switch is on, so the current session's viewport creates a
  // display instead of fitting the stream.
  unsetenv("QUILLMERE_VIRTUAL_DISPLAY");
  auto engine = HostVideoEngine::start(NetworkProfile::Lan, std::move(b));
  ASSERT_TRUE(engine) << engine.error();
  (*engine)->enable_control_channel({});
  auto older = (*engine)->begin_media({});
  auto newer = (*engine)->begin_media({});  // stops the older session and resets the fit
  ASSERT_TRUE(older.control && newer.control);
  const auto& resizer = (*engine)->fit().resizer();
  const auto target = resizer.target();

  (*older.control->viewport_handler)(1280, 720, 100);
  (*older.control->stream_preferences_handler)({VideoQualityMode::DataSaver, AudioQualityPreference::Auto});
  // The stale viewport and preferences leave every value as it was after the reset.
  EXPECT_EQ(displays->created, 0);
  EXPECT_EQ(resizer.display(), std::nullopt);
  EXPECT_EQ(resizer.target(), target);
  EXPECT_EQ(resizer.fps_cap(), std::nullopt);

  (*newer.control->viewport_handler)(1280, 720, 100);
  (*newer.control->stream_preferences_handler)({VideoQualityMode::DataSaver, AudioQualityPreference::Auto});
  // Exactly one display is made for the current session; the resizer then targets display 7 at
  // 1280 wide.
  EXPECT_EQ(displays->created, 1);
  EXPECT_EQ(resizer.display(), 7u);
  EXPECT_EQ(resizer.target().width, 1280u);
  EXPECT_EQ(resizer.fps_cap(), 30u);
  (*engine)->stop_media();
  // stop_media releases the virtual display id.
  EXPECT_EQ((*engine)->fit().virtual_display_id(), std::nullopt);
}

// The session's loop sleeps on the bell while the screen is still: a stop,
// by stop_media or by uninstalling the engine, rings it.
TEST_F(EngineFixture, AStopRingsTheBellTheSessionSleepsOn) {
  auto engine = HostVideoEngine::start(NetworkProfile::Lan, backends());
  ASSERT_TRUE(engine) << engine.error();
  // The slot holds the engine too, so uninstall_engine can stop it while the test's pointer keeps
  // it alive for the next pass.
  EngineSlot slot;
  slot.install_engine(*engine);
  // Both ways of stopping are checked in turn, each on a fresh session begun in the loop.
  const std::pair<const char*, std::function<void()>> stops[] = {
      {"stop_media", [&] { (*engine)->stop_media(); }}, {"uninstall_engine", [&] { slot.uninstall_engine(); }}};
  for (const auto& [name, stop] : stops) {
    auto hooks = (*engine)->begin_media({});  // no viewer arriving: the capture grabs nothing, no frame rings
    ASSERT_TRUE(hooks.frame_bell);
    // Ring count before the stop; with nothing captured, only the stop can raise it.
    const auto rings = hooks.frame_bell->rings();
    stop();
    EXPECT_TRUE(hooks.stop->load()) << name;
    EXPECT_GT(hooks.frame_bell->rings(), rings) << name;
  }
}

TEST_F(EngineFixture, UninstallingStopsTheSessionResetsAndReleasesTheEngineOnTheBlockingExecutor) {
  std::vector<std::function<void()>> blocking;
  auto b = backends();
  // Blocking work is queued here, so the test controls when it runs.
  b.run_blocking = [&](std::function<void()> work) { blocking.push_back(std::move(work)); };
  auto started = HostVideoEngine::start(NetworkProfile::Lan, std::move(b));
  ASSERT_TRUE(started);
  // The weak pointer shows when the engine is actually destroyed.
  std::weak_ptr<HostVideoEngine> watch = *started;
  EngineSlot slot;
  slot.install_engine(std::move(*started));
  auto hooks = slot.engine()->begin_media({});
  blocking.clear();  // begin_media's reset of the (empty) previous session
  // Connects the viewer, so the deferred reset has something to undo.
  hooks.on_route(true);

  // Another holder (as hosting's task is) keeps the engine past the slot's release.
  auto holder = slot.engine();
  int gone = 0;
  // The callback fires only when the engine is really destroyed, not when the slot lets go of it.
  slot.uninstall_engine([&] { ++gone; });
  EXPECT_EQ(slot.engine(), nullptr);
  EXPECT_TRUE(hooks.stop->load());
  EXPECT_FALSE(watch.expired());         // nothing released on the caller
  EXPECT_TRUE(viewer->is_viewer_connected());  // nor reset there
  // Uninstalling queues exactly one job: the reset and the slot's release.
  ASSERT_EQ(blocking.size(), 1u);
  auto work = std::move(blocking.front());
  blocking.clear();
  // Running the job resets the viewer, but the holder still keeps the engine alive, so the
  // callback waits.
  work();
  EXPECT_FALSE(viewer->is_viewer_connected());
  EXPECT_EQ(gone, 0) << "gone while still held";
  // Dropping the last holder destroys the engine and fires the callback.
  holder.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(gone, 1);
  for (auto& w : blocking) w();  // the destructor's own reset finds nothing left
  slot.uninstall_engine([&] { ++gone; });  // none installed: gone at once
  EXPECT_EQ(gone, 2);
}

// Counts this process's threads: on Linux, /proc/self/task has one entry per thread.
std::size_t threads_running() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TEST_F(EngineFixture, AnEnginesDestructionWaitsForEveryThreadOfIt) {
  const auto before = threads_running();
  auto b = backends();
  // An empty run_blocking makes the engine run blocking work on threads of its own, which the
  // count below must also see end.
  b.run_blocking = {};  // the engine's own threads
  auto started = HostVideoEngine::start(NetworkProfile::Lan, std::move(b));
  ASSERT_TRUE(started) << started.error();
  auto engine = std::move(*started);
  // A media thread that runs until its session's stop flag is set.
  auto hooks = engine->begin_media({});
  // The thread ends only once the session's stop flag is set, so the destructor must set it and
  // join the thread.
  engine->spawn_thread([stop = hooks.stop] {
    while (!stop->load()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_GT(threads_running(), before);
  engine.reset();
  // Equal counts mean destruction joined every thread the engine started before returning.
  EXPECT_EQ(threads_running(), before) << "a thread of the engine outlived it";
}

}  // namespace
