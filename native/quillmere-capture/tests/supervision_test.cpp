// Capture supervision on the simulated backend with a manual clock: the
// supervisor is stepped tick by tick, exactly as the capture thread runs it.
#include <gtest/gtest.h>

#include "quillmere_base/log.hpp"
#include "quillmere_capture/sim/sim_screen.hpp"
#include "supervision.hpp"

namespace quillmere_capture::pipeline {
namespace {

using namespace std::chrono_literals;
using quillmere_base::Clock;
using quillmere_base::ManualClock;
using sim::SimScreen;
using Op = SimScreen::Call::Op;

EncoderConfig target(std::uint32_t w, std::uint32_t h, double fps = 60) {
  EncoderConfig c;
  c.fps = fps;
  c.width = w;
  c.height = h;
  c.bitrate = 8'000'000;
  c.keyframe_interval = 60;
  return c;
}

class SupervisionTest : public ::testing::Test {
 protected:
  SupervisionTest() {
    CaptureSettings settings;
    settings.fps = 60;
    settings.width = 1920;
    settings.height = 1080;
    SupervisorContext ctx{settings, frames,
                          resizer,  keyframe,
                          clock,    [this] { ++wakes; },
                          watched,  [this] { return mark; },
                          nullptr,  [this] { return applying; }};
    supervisor = std::make_unique<CaptureSupervisor>(sim::make_sim_backend(screen, clock), std::move(ctx));
  }

  // Advances the clock tick by tick for `span`, noting when each start happened.
  void run_for(Clock::Duration span) {
    const auto end = clock->now() + span;
    while (clock->now() < end) {
      clock->advance(CaptureSupervisor::kTick);
      const std::size_t before = screen->calls_of(Op::Start).size();
      supervisor->tick();
      if (screen->calls_of(Op::Start).size() > before) start_times.push_back(clock->now());
    }
  }

  // Runs the capture loop for `span` as the capture thread does, stepping
  // whenever a step asked to run again and ticking every 50 ms.
  void live_for(Clock::Duration span) {
    const auto end = clock->now() + span;
    auto next_step = clock->now();
    auto next_tick = clock->now() + CaptureSupervisor::kTick;
    while (clock->now() < end) {
      if (clock->now() >= next_step) next_step = supervisor->step();
      if (clock->now() >= next_tick) {
        supervisor->tick();
        next_tick = clock->now() + CaptureSupervisor::kTick;
      }
      clock->advance(std::min({next_step, next_tick, end}) - clock->now());
    }
  }

  int grabs() const {
    std::lock_guard lock(screen->mutex);
    return screen->grabs;
  }

  std::vector<Clock::Duration> gaps() const {
    std::vector<Clock::Duration> out;
    for (std::size_t i = 1; i < start_times.size(); ++i) out.push_back(start_times[i] - start_times[i - 1]);
    return out;
  }

  std::size_t count_logs(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n += r.message == text;
    return n;
  }

  quillmere_base::log::Capture logs;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimScreen> screen = std::make_shared<SimScreen>();
  std::shared_ptr<FrameQueue> frames = std::make_shared<FrameQueue>(4);
  StreamResizer resizer{StreamTarget{std::nullopt, target(1920, 1080)}};
  std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> watched = std::make_shared<std::atomic<bool>>(true);
  std::optional<InputMark> mark;
  bool applying = false;  // a viewer's input is being injected
  int wakes = 0;
  std::unique_ptr<CaptureSupervisor> supervisor;
  std::vector<Clock::TimePoint> start_times;
};

TEST_F(SupervisionTest, FramelessRestartsBackOffAndAdviseOnceAtTheFourth) {
  screen->stopped_on_start = true;  // every stream dies at once and never brings a frame
  supervisor->begin();
  const auto started = clock->now();
  run_for(200s);
  ASSERT_GE(start_times.size(), 8u);
  // The first restart comes on the first tick: nothing was restarted before.
  EXPECT_EQ(start_times[0] - started, 50ms);
  const std::vector<Clock::Duration> expected = {3s, 6s, 12s, 24s, 30s, 30s};
  const auto measured = gaps();
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(measured[i], expected[i]) << "gap " << i;
  EXPECT_EQ(count_logs("screen capture returned no frame after 4 restarts — backing off; if this persists, "
                       "restart the Mac"),
            1u);
  EXPECT_EQ(count_logs("capture stream stopped by the system — restarting it"), start_times.size());
  EXPECT_EQ(count_logs("capture stream restarted"), start_times.size());
}

TEST_F(SupervisionTest, ARestartThatBringsFramesResetsTheBackOff) {
  screen->stopped_on_start = true;
  supervisor->begin();
  run_for(3s + 6s + 1s);  // restarts at 0, 3 and 9 s; the next would wait 12 s
  ASSERT_EQ(start_times.size(), 3u);
  {
    std::lock_guard lock(screen->mutex);
    screen->stopped = false;
  }
  screen->emit_frame();  // the last restart did deliver
  screen->stop_stream();
  run_for(15s);
  ASSERT_EQ(start_times.size(), 5u);
  EXPECT_EQ(gaps()[2], 12s);  // the frameful restart was still owed the old back-off
  EXPECT_EQ(gaps()[3], 3s);   // and it reset the count
}

TEST_F(SupervisionTest, AKeyframeRequestLeftPendingForASecondRestartsTheStream) {
  supervisor->begin();
  keyframe->store(true);
  run_for(950ms);
  // The encode thread took a frame: the flag cleared before the second was up.
  keyframe->store(false);
  run_for(2s);
  EXPECT_TRUE(start_times.empty());

  keyframe->store(true);
  run_for(1050ms);
  ASSERT_EQ(start_times.size(), 1u);
  EXPECT_EQ(count_logs("capture stream delivered no frame for a keyframe — restarting it"), 1u);
}

TEST_F(SupervisionTest, AMissingDisplayIsRetriedEverySecondWakingTheDisplays) {
  supervisor->begin();
  {
    std::lock_guard lock(screen->mutex);
    screen->displays.clear();
  }
  screen->stop_stream();
  run_for(5s + 50ms);
  // First attempt on the next tick, then one every second.
  ASSERT_EQ(start_times.size(), 6u);
  for (auto gap : gaps()) EXPECT_EQ(gap, 1s);
  EXPECT_EQ(wakes, 6);
  EXPECT_EQ(count_logs("capture restart failed: no capture display found"), 1u);
  EXPECT_EQ(count_logs("capture stream stopped by the system — restarting it"), 1u);

  {
    std::lock_guard lock(screen->mutex);
    screen->displays.insert(1);
  }
  run_for(1s);
  EXPECT_FALSE(supervisor->backend()->is_stopped());
  EXPECT_EQ(count_logs("capture stream restarted"), 1u);
}

TEST_F(SupervisionTest, AFirstStartWithoutADisplayIsRetriedAfterOneSecond) {
  {
    std::lock_guard lock(screen->mutex);
    screen->displays.clear();
  }
  supervisor->begin();
  EXPECT_EQ(count_logs("capture start failed: no capture display found — retrying"), 1u);
  {
    std::lock_guard lock(screen->mutex);
    screen->displays.insert(1);
  }
  run_for(950ms);
  EXPECT_TRUE(start_times.empty());
  run_for(50ms);
  EXPECT_EQ(start_times.size(), 1u);
}

struct CapCase {
  std::uint32_t width, height;
  std::optional<std::uint32_t> pixel_cap;
  std::uint32_t want_width, want_height;
};

TEST(CappedSizeTest, ScalesToThePixelCapTruncatingToEven) {
  const std::vector<CapCase> cases = {
      {1920, 1080, 1'024'000, 1348, 758},
      {2560, 1440, 2'073'600, 1920, 1080},
      {1920, 1080, std::nullopt, 1920, 1080},
      {1280, 720, 2'073'600, 1280, 720},
      {1920, 1080, 1, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capped_size(c.width, c.height, c.pixel_cap), std::pair(c.want_width, c.want_height))
        << c.width << "x" << c.height;
  }
}

TEST_F(SupervisionTest, RequestsAreAppliedWithCapsAndAcknowledged) {
  supervisor->begin();
  resizer.set_pixel_cap(1'024'000);
  resizer.set_fps_cap(30);
  resizer.set_hide_cursor(true);
  // Two size requests between ticks become one resize with the latest target.
  ASSERT_TRUE(resizer.resize(target(1280, 720)));
  ASSERT_TRUE(resizer.resize(target(1920, 1080, 60)));
  run_for(50ms);
  const auto resizes = screen->calls_of(Op::Resize);
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].settings.width, 1348u);
  EXPECT_EQ(resizes[0].settings.height, 758u);
  EXPECT_EQ(resizes[0].settings.fps, 30.0);
  EXPECT_FALSE(resizes[0].settings.shows_cursor);
  EXPECT_EQ(resizer.applied(), resizer.requested());
  EXPECT_TRUE(resizer.wait_applied(0ms));
  EXPECT_EQ(count_logs("capture resized to 1348x758 @ 30 fps"), 1u);
}

TEST_F(SupervisionTest, AFailedMoveRestartsOnTheNewDisplay) {
  supervisor->begin();
  {
    std::lock_guard lock(screen->mutex);
    screen->displays.insert(2);
    screen->retarget_failures.push_back(CaptureError::start("SCStream::update_content_filter: refused"));
  }
  ASSERT_TRUE(resizer.retarget(2, target(1280, 720)));
  run_for(50ms);
  EXPECT_EQ(count_logs("capture retarget/resize failed (capture start failed: SCStream::update_content_filter: "
                       "refused); restarting the stream"),
            1u);
  const auto starts = screen->calls_of(Op::Start);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].display, std::optional<DisplayId>(2));
  EXPECT_EQ(starts[1].settings.width, 1280u);
  EXPECT_TRUE(resizer.wait_applied(0ms));
}

TEST_F(SupervisionTest, AMoveWhoseRestartAlsoFailsIsReportedAndRetriedWithTheNewTarget) {
  supervisor->begin();
  {
    std::lock_guard lock(screen->mutex);
    screen->displays.insert(2);
    screen->retarget_failures.push_back(CaptureError::start("refused"));
    screen->start_failures.push_back(CaptureError::start("still refused"));
  }
  ASSERT_TRUE(resizer.retarget(2, target(1280, 720)));
  run_for(50ms);
  EXPECT_EQ(resizer.applied(), resizer.requested());  // handled, so not retried on every tick…
  EXPECT_FALSE(resizer.wait_applied(0ms));             // …but not reported as in effect
  EXPECT_EQ(count_logs("capture restart failed: capture start failed: still refused"), 1u);

  // The stream is down: the back-off restart brings up the requested display and size.
  run_for(50ms);
  const auto starts = screen->calls_of(Op::Start);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2].display, std::optional<DisplayId>(2));
  EXPECT_EQ(starts[2].settings.width, 1280u);
  EXPECT_EQ(starts[2].settings.height, 720u);
  EXPECT_FALSE(supervisor->backend()->is_stopped());
  EXPECT_TRUE(resizer.wait_applied(0ms));
}

TEST_F(SupervisionTest, AViewerConnectingRefreshesTheFilterAndRetriesUntilTheHostIsExcluded) {
  supervisor->begin();
  notify_viewer_connected();
  run_for(50ms);
  EXPECT_EQ(screen->calls_of(Op::Refresh).size(), 1u);
  EXPECT_TRUE(keyframe->exchange(false));

  // The host's windows are not found: up to three more refreshes, two seconds apart.
  run_for(10s);
  const auto refreshes = screen->calls_of(Op::Refresh);
  EXPECT_EQ(refreshes.size(), 4u);
  EXPECT_FALSE(keyframe->load());

  // Once found (after a new viewer), the filter settles.
  {
    std::lock_guard lock(screen->mutex);
    screen->refresh_excludes_self = true;
  }
  notify_viewer_connected();
  run_for(50ms);
  EXPECT_TRUE(keyframe->exchange(false));  // as the encode thread takes it
  run_for(10s);
  EXPECT_EQ(screen->calls_of(Op::Refresh).size(), 5u);
}

TEST_F(SupervisionTest, AStaticScreenGivesNoFramesButAKeyframeRequestIsAnsweredAtOnce) {
  supervisor->begin();
  live_for(3s);
  EXPECT_EQ(grabs(), 1);  // the picture as the stream starts
  ASSERT_TRUE(frames->take_newest());

  keyframe->store(true);
  supervisor->step();
  EXPECT_EQ(grabs(), 2);
  // The encode thread takes the frame and the request with it: a healthy
  // stream, which the stall rule leaves alone however long the screen rests.
  ASSERT_TRUE(frames->take_newest());
  keyframe->store(false);
  live_for(5s);
  EXPECT_EQ(grabs(), 2);
  EXPECT_EQ(screen->calls_of(Op::Start).size(), 1u);
}

TEST_F(SupervisionTest, AChangeOrAnInputIsGrabbedAsSoonAsItIsSeenAtMostAtTheFrameRate) {
  supervisor->begin();
  live_for(1s);
  ASSERT_EQ(grabs(), 1);

  screen->change();
  supervisor->step();
  EXPECT_EQ(grabs(), 2);
  const auto grabbed = clock->now();
  clock->advance(5ms);
  screen->change();
  const auto due = supervisor->step();
  EXPECT_EQ(grabs(), 2);  // 60 fps: the next frame is due 1/60 s after the last
  EXPECT_EQ(due, grabbed + std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(1.0 / 60)));
  clock->advance(due - clock->now());
  supervisor->step();
  EXPECT_EQ(grabs(), 3);

  // A viewer's input asks for one frame to carry its mark, even if nothing
  // moved; it first waits a little for the change the input makes, so that
  // the frame with the mark shows it.
  live_for(1s);
  mark = InputMark{7'000, 12'345};
  EXPECT_EQ(supervisor->step(), clock->now() + CaptureSupervisor::kInputEffectWait);
  EXPECT_EQ(grabs(), 3);
  clock->advance(3ms);
  screen->change();  // the window redrew
  supervisor->step();
  EXPECT_EQ(grabs(), 4);
  live_for(1s);
  EXPECT_EQ(grabs(), 4);

  mark = InputMark{8'000, 22'345};
  live_for(CaptureSupervisor::kInputEffectWait + 1ms);
  EXPECT_EQ(grabs(), 5);  // nothing changed: grabbed anyway to carry the mark
  live_for(1s);
  EXPECT_EQ(grabs(), 5);
}

// The pointer's move is reported before the injection returns and the input
// is noted: the frame waits for the note (which wakes the thread), so that it
// carries the mark, instead of going out without it and leaving the mark to a
// copy of the picture a frame interval later.
TEST_F(SupervisionTest, AChangeReportedWhileAnInputIsBeingAppliedWaitsForItsMark) {
  supervisor->begin();
  live_for(1s);
  ASSERT_EQ(grabs(), 1);

  applying = true;
  screen->change();
  EXPECT_EQ(supervisor->step(), clock->now() + CaptureSupervisor::kApplyingLook);
  EXPECT_EQ(grabs(), 1);
  clock->advance(300us);
  applying = false;
  mark = InputMark{9'000, 32'345};
  supervisor->step();
  EXPECT_EQ(grabs(), 2);
  live_for(1s);
  EXPECT_EQ(grabs(), 2);  // the mark went with the change: no second frame for it
}

TEST_F(SupervisionTest, NothingIsGrabbedWhileNoViewerWatchesAndAViewerStartsOnAKeyframe) {
  watched->store(false);
  supervisor->begin();
  EXPECT_FALSE(screen->watched);
  screen->change();
  keyframe->store(true);  // as the media side may ask meanwhile
  mark = InputMark{7'000, 12'345};
  live_for(5s);
  EXPECT_EQ(grabs(), 0);
  EXPECT_EQ(screen->calls_of(Op::Start).size(), 1u);  // a request nobody can take is no stall

  keyframe->store(false);
  watched->store(true);
  supervisor->step();
  EXPECT_TRUE(screen->watched);
  EXPECT_EQ(grabs(), 1);
  EXPECT_TRUE(keyframe->load());  // taken by the encode thread with that first frame
  EXPECT_EQ(count_logs("capture resumed for a viewer"), 1u);

  watched->store(false);
  screen->change();
  live_for(1s);
  EXPECT_FALSE(screen->watched);
  EXPECT_EQ(grabs(), 1);
  EXPECT_EQ(count_logs("capture paused: no viewer"), 1u);
}

TEST_F(SupervisionTest, EndStopsTheBackend) {
  supervisor->begin();
  supervisor->end();
  EXPECT_EQ(screen->calls_of(Op::Stop).size(), 1u);
}

}  // namespace
}  // namespace quillmere_capture::pipeline
