// The stream resizer, the encode loop (with the scriptable encoder) and the
// threaded pipeline on the simulated backend.
#include <gtest/gtest.h>

#include "encode_loop.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_capture/pipeline.hpp"
#include "quillmere_capture/sim/audio.hpp"
#include "quillmere_capture/sim/sim_screen.hpp"
#include "quillmere_codec/sim/fake_encoder.hpp"

namespace quillmere_capture::pipeline {
namespace {

using namespace std::chrono_literals;
using quillmere_base::ManualClock;
using quillmere_codec::sim::FakeEncoderScript;
using Outcome = FakeEncoderScript::Outcome;

// Defaults: 60 fps, 8 Mb/s and a keyframe every 60 frames.
EncoderConfig config(std::uint32_t w, std::uint32_t h, double fps = 60, std::uint32_t bitrate = 8'000'000,
                     std::uint32_t keyframe_interval = 60) {
  EncoderConfig c;
  c.fps = fps;
  c.width = w;
  c.height = h;
  c.bitrate = bitrate;
  c.keyframe_interval = keyframe_interval;
  return c;
}

// A retarget to the same display and size returns false and stores nothing, even with a different
// fps and bitrate. Each real change raises requested by one: resize (1), new display 5 (2), resize
// (3), display back to none (4). The clone's cursor change makes 5, and setting the same value
// again adds nothing.
TEST(StreamResizerTest, OnlyADisplayOrSizeChangeIsARequest) {
  StreamResizer resizer(StreamTarget{std::nullopt, config(1920, 1080)});
  EXPECT_FALSE(resizer.retarget(std::nullopt, config(1920, 1080, 30, 1'000'000, 5)));
  EXPECT_EQ(resizer.requested(), 0u);
  EXPECT_EQ(resizer.target().fps, 60.0);  // nothing stored

  EXPECT_TRUE(resizer.resize(config(1280, 720)));
  EXPECT_EQ(resizer.requested(), 1u);
  EXPECT_TRUE(resizer.retarget(5, config(1280, 720)));
  EXPECT_TRUE(resizer.resize(config(640, 360)));
  EXPECT_EQ(resizer.display(), std::optional<DisplayId>(5));  // resize keeps the display
  EXPECT_TRUE(resizer.retarget(std::nullopt, config(640, 360)));
  EXPECT_EQ(resizer.requested(), 4u);

  // Clones share the cells.
  StreamResizer clone = resizer;
  clone.set_hide_cursor(true);
  clone.set_hide_cursor(true);  // no change, no request
  EXPECT_EQ(resizer.requested(), 5u);
  EXPECT_TRUE(resizer.hide_cursor());
}

// The ceiling pairs the bitrate cap, or the target bitrate when no cap is set, with the fps cap.
// effective_fps is the lower of the source rate and the cap: 60 becomes 30, and 24 stays 24.
TEST(StreamResizerTest, CeilingsAndEffectiveFrameRate) {
  StreamResizer resizer(StreamTarget{std::nullopt, config(1920, 1080, 60, 8'000'000)});
  EXPECT_EQ(resizer.bitrate_ceiling(), (std::pair<std::uint32_t, std::optional<std::uint32_t>>{8'000'000, {}}));
  resizer.set_bitrate_cap(3'000'000);
  resizer.set_fps_cap(30);
  EXPECT_EQ(resizer.bitrate_ceiling(), (std::pair<std::uint32_t, std::optional<std::uint32_t>>{3'000'000, 30}));
  EXPECT_EQ(resizer.effective_fps(60), 30.0);
  EXPECT_EQ(resizer.effective_fps(24), 24.0);
  resizer.set_fps_cap(std::nullopt);
  resizer.set_bitrate_cap(std::nullopt);
  EXPECT_EQ(resizer.effective_fps(60), 60.0);
  EXPECT_EQ(resizer.bitrate_cap(), std::nullopt);
  resizer.set_rate(2'000'000);
  EXPECT_EQ(resizer.rate(), std::optional<std::uint32_t>(2'000'000));
  resizer.set_rate(std::nullopt);
  EXPECT_EQ(resizer.rate(), std::nullopt);
}

// Trace: nothing pending is true at once; a request with no capture thread times out; an
// acknowledgement with false answers but returns false; a later request acknowledged with true
// returns true.
TEST(StreamResizerTest, WaitAppliedFollowsTheAcknowledgements) {
  StreamResizer resizer(StreamTarget{std::nullopt, config(1920, 1080)});
  EXPECT_TRUE(resizer.wait_applied(0ms));  // nothing pending
  resizer.resize(config(1280, 720));
  EXPECT_FALSE(resizer.wait_applied(20ms));  // no capture thread
  resizer.acknowledge(resizer.requested(), false);
  EXPECT_FALSE(resizer.wait_applied(0ms));  // handled, but did not take effect
  resizer.resize(config(640, 360));
  resizer.acknowledge(resizer.requested(), true);
  EXPECT_TRUE(resizer.wait_applied(0ms));
}

// The interval becomes ten seconds of frames at the effective rate unless the configured one is
// larger: 60 becomes 600 at 60 fps, 300 at 30 fps, and 9000 is kept at 30 fps.
TEST(EncoderSettingsTest, KeyframesAtLeastEveryTenSecondsAndCapsApplied) {
  StreamResizer resizer(StreamTarget{std::nullopt, config(1920, 1080, 60, 8'000'000, 60)});
  EXPECT_EQ(encoder_settings(resizer, 1280, 720), config(1280, 720, 60, 8'000'000, 600));
  resizer.set_fps_cap(30);
  resizer.set_bitrate_cap(3'000'000);
  EXPECT_EQ(encoder_settings(resizer, 1280, 720), config(1280, 720, 30, 3'000'000, 300));
  StreamResizer rare(StreamTarget{std::nullopt, config(2, 2, 30, 1, 9000)});
  EXPECT_EQ(encoder_settings(rare, 2, 2).keyframe_interval, 9000u);
}

// The encode loop driven frame by frame, as its thread would.
class EncodeLoopTest : public ::testing::Test {
 protected:
  // The loop gets a frame queue of 4, an output channel of 16 and a start size of 640x360, while
  // the resizer targets 1280x720. The running and keyframe flags are shared, so tests can read and
  // set them.
  EncodeLoopTest() {
    auto [tx, rx] = quillmere_base::bounded_channel<EncodedFrame>(16);
    out.emplace(std::move(rx));
    EncodeContext ctx{std::make_shared<FrameQueue>(4), std::move(tx), config(640, 360), running, keyframe, resizer,
                      quillmere_codec::sim::fake_encoder_factory(script), clock};
    loop = std::make_unique<EncodeLoop>(std::move(ctx));
  }

  // The surface is always 8x8; the loop goes by the width and height fields.
  static CapturedFrame frame(std::uint32_t w = 640, std::uint32_t h = 360, std::uint64_t at = 1) {
    CapturedFrame f;
    f.surface = std::make_shared<MemorySurface>(8, 8);
    f.width = w;
    f.height = h;
    f.captured_at_us = at;
    f.input_mark = InputMark{77, 66};
    return f;
  }

  std::vector<EncodedFrame> drain() {
    std::vector<EncodedFrame> frames;
    while (auto f = out->try_recv()) frames.push_back(std::move(*f));
    return frames;
  }

  quillmere_base::log::Capture logs;
  std::shared_ptr<FakeEncoderScript> script = std::make_shared<FakeEncoderScript>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
  StreamResizer resizer{StreamTarget{std::nullopt, config(1280, 720)}};
  std::optional<quillmere_base::Receiver<EncodedFrame>> out;
  std::unique_ptr<EncodeLoop> loop;
};

// The first encoder takes the start size, not the resizer's 1280x720, at 60 fps, 8 Mb/s and a
// 600-frame interval.
TEST_F(EncodeLoopTest, FramesCarryTheirMarksAndTheFirstEncoderUsesTheStartSize) {
  ASSERT_TRUE(loop->begin());
  EXPECT_TRUE(logs.contains("H264 encoder: low-latency rate control"));
  loop->handle(frame(640, 360, 42));
  auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].captured_at_us, 42u);
  EXPECT_EQ(frames[0].input_mark, (InputMark{77, 66}));
  ASSERT_EQ(script->created().size(), 1u);
  EXPECT_EQ(script->created()[0], config(640, 360, 60, 8'000'000, 600));
}

// The channel holds 16, so the 17th frame is dropped and the keyframe flag is raised; the next
// delivered frame is a keyframe, and the flag is cleared.
TEST_F(EncodeLoopTest, AFullConsumerChannelDropsFramesAndTheNextDeliveredFrameIsAKeyframe) {
  ASSERT_TRUE(loop->begin());
  for (int i = 0; i < 17; ++i) loop->handle(frame());
  EXPECT_TRUE(keyframe->load());  // the 17th found the channel full
  EXPECT_TRUE(logs.contains("encoded frame dropped (consumer backlog)"));
  EXPECT_EQ(drain().size(), 16u);
  loop->handle(frame());
  auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_FALSE(keyframe->load());
}

// The request survives a skipped and a failed encode; only the third, successful encode clears it,
// and all three calls were asked to force a keyframe.
TEST_F(EncodeLoopTest, AForcedKeyframeIsAskedForAgainWhenTheFrameIsSkippedOrFails) {
  ASSERT_TRUE(loop->begin());
  script->push_outcome(Outcome::Skip);
  script->push_outcome(Outcome::Fail);
  keyframe->store(true);
  loop->handle(frame());  // skipped
  EXPECT_TRUE(keyframe->load());
  loop->handle(frame());  // failed
  EXPECT_TRUE(keyframe->load());
  EXPECT_TRUE(logs.contains("encode failed: VideoToolbox encode failed: scripted failure"));
  loop->handle(frame());
  EXPECT_FALSE(keyframe->load());
  EXPECT_EQ(script->forced(), (std::vector<bool>{true, true, true}));
  auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keyframe);
}

// A rate change retunes the existing encoder, with no new one created. A rate above the 8 Mb/s
// target is held to the target. An fps cap or a new frame size each create a new encoder.
TEST_F(EncodeLoopTest, CapsRecreateTheEncoderWhileTheRateOnlyRetunesIt) {
  ASSERT_TRUE(loop->begin());
  loop->handle(frame());
  resizer.set_rate(5'000'000);
  loop->handle(frame());
  EXPECT_EQ(script->created().size(), 1u);
  EXPECT_EQ(script->bitrates(), (std::vector<std::uint32_t>{5'000'000}));
  resizer.set_rate(9'000'000);  // above the target: the target stays in force
  loop->handle(frame());
  EXPECT_EQ(script->bitrates(), (std::vector<std::uint32_t>{5'000'000, 8'000'000}));

  resizer.set_fps_cap(30);
  loop->handle(frame());
  ASSERT_EQ(script->created().size(), 2u);
  EXPECT_EQ(script->created()[1], config(640, 360, 30, 8'000'000, 300));
  EXPECT_TRUE(logs.contains("encoder resized to 640x360 @ 30 fps / 8000 kbps"));

  loop->handle(frame(1280, 720));
  ASSERT_EQ(script->created().size(), 3u);
  EXPECT_EQ(script->created()[2].width, 1280u);
}

// With three creations set to fail, the first second sees only one retry while the old encoder
// delivers all 30 frames. The warning is logged once across repeated failures. Attempts 2, 3 and 4
// fail, and the fifth, a second later, succeeds at 1280 wide.
TEST_F(EncodeLoopTest, AFailedRecreationIsRetriedOncePerSecondAndTheStreamGoesOn) {
  ASSERT_TRUE(loop->begin());
  script->fail_next_creation(3);
  std::size_t delivered = 0;
  for (int i = 0; i < 30; ++i) {
    loop->handle(frame(1280, 720));
    delivered += drain().size();
  }
  EXPECT_EQ(script->creation_attempts(), 2);  // the first encoder, then one retry
  EXPECT_EQ(delivered, 30u);                  // the old encoder carried on
  clock->advance(1s);
  for (int i = 0; i < 30; ++i) loop->handle(frame(1280, 720));
  drain();
  EXPECT_EQ(script->creation_attempts(), 3);
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) warnings += r.message.starts_with("encoder resize to 1280x720 failed: ");
  EXPECT_EQ(warnings, 1u);
  clock->advance(1s);
  loop->handle(frame(1280, 720));  // the third failure
  clock->advance(1s);
  loop->handle(frame(1280, 720));
  EXPECT_EQ(script->created().back().width, 1280u);
}

// With no first encoder, begin returns false and clears the shared running flag.
TEST_F(EncodeLoopTest, WithoutAFirstEncoderThePipelineEnds) {
  script->fail_next_creation();
  EXPECT_FALSE(loop->begin());
  EXPECT_FALSE(running->load());
  EXPECT_TRUE(logs.contains("H264 encoder init failed: VideoToolbox session build failed: scripted creation failure"));
}

// Simulated backends: system clock, capture from the given SimScreen, the scripted fake encoder,
// and a permission check that always passes; every capture made shares the one screen.
PipelineBackends sim_backends(std::shared_ptr<sim::SimScreen> screen, std::shared_ptr<FakeEncoderScript> script) {
  PipelineBackends b;
  b.clock = quillmere_base::Clock::system();
  b.make_capture = [screen, clock = b.clock] { return sim::make_sim_backend(screen, clock); };
  b.make_encoder = quillmere_codec::sim::fake_encoder_factory(script);
  b.check_permission = [] { return quillmere_base::Result<void, CaptureError>{}; };
  return b;
}

// Three frames: two older ones are dropped and their surfaces freed, since the queue held their
// only references. A lone newest frame is never dropped, and it comes out intact.
TEST(FrameQueueTest, DroppingSupersededFramesKeepsTheNewestAndReleasesTheOthersSurfaces) {
  FrameQueue queue(4);
  EXPECT_EQ(queue.drop_superseded(), 0u);
  std::vector<std::weak_ptr<const Surface>> surfaces;
  for (std::uint64_t at = 1; at <= 3; ++at) {
    CapturedFrame frame;
    frame.captured_at_us = at;
    frame.surface = std::make_shared<MemorySurface>(2, 2);
    surfaces.push_back(frame.surface);
    queue.push(std::move(frame));
  }
  EXPECT_EQ(queue.drop_superseded(), 2u);
  EXPECT_TRUE(surfaces[0].expired());
  EXPECT_TRUE(surfaces[1].expired());
  EXPECT_EQ(queue.drop_superseded(), 0u);  // the newest alone is never dropped
  auto newest = queue.take_newest();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->captured_at_us, 3u);
  EXPECT_FALSE(surfaces[2].expired());
}

// Balanced scales 2560x1600 to 1728x1080, the same 1.6 ratio. The first frame out is a keyframe.
// After stop, queued frames drain, then Closed is reported, and the screen saw exactly one Stop.
TEST(PipelineTest, DeliversFramesUntilStoppedThenCloses) {
  auto screen = std::make_shared<sim::SimScreen>();
  auto script = std::make_shared<FakeEncoderScript>();
  auto config = PipelineConfig::from_profile(NetworkProfile::Balanced, 2560, 1600);
  EXPECT_EQ(config.encoder.width, 1728u);
  EXPECT_EQ(config.capture.width, 1728u);
  EXPECT_EQ(config.capture.height, 1080u);
  EXPECT_EQ(config.frame_queue_depth, 4u);
  EXPECT_TRUE(config.capture.shows_cursor);
  auto pipeline = CaptureEncodePipeline::start(config, sim_backends(screen, script));
  ASSERT_TRUE(pipeline);
  auto first = (*pipeline)->recv_timeout(5s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);
  EXPECT_TRUE((*pipeline)->is_running());
  (*pipeline)->stop();
  EXPECT_FALSE((*pipeline)->is_running());
  // Whatever was queued drains, then the channel reports the end.
  quillmere_base::Result<EncodedFrame, quillmere_base::RecvError> next = (*pipeline)->recv_timeout(0ms);
  while (next) next = (*pipeline)->recv_timeout(0ms);
  EXPECT_EQ(next.error(), quillmere_base::RecvError::Closed);
  EXPECT_EQ(screen->calls_of(sim::SimScreen::Call::Op::Stop).size(), 1u);
}

// The source is created at start but runs only while capturing is on. stop halts it even while
// capturing is on. With captures_audio false there is no audio receiver at all.
TEST(PipelineTest, SystemAudioReachesTheAudioReceiverAsPackets) {
  auto backends = sim_backends(std::make_shared<sim::SimScreen>(), std::make_shared<FakeEncoderScript>());
  sim::SimSystemAudioSource* source = nullptr;
  // The raw pointer lets the test drive the source that the pipeline owns.
  backends.make_audio_source = [&source] {
    auto made = std::make_unique<sim::SimSystemAudioSource>();
    source = made.get();
    return made;
  };
  auto config = PipelineConfig::from_profile(NetworkProfile::Lan, 640, 360);
  auto pipeline = CaptureEncodePipeline::start(config, backends);
  ASSERT_TRUE(pipeline);
  auto audio = (*pipeline)->audio_rx();
  ASSERT_TRUE(audio);
  // Recorded only while a viewer is connected.
  ASSERT_TRUE(source && !source->is_running());
  (*pipeline)->system_audio()->set_capturing(true);
  ASSERT_TRUE(source->is_running());
  system_audio::CapturedAudioFrame block;
  block.data.assign(3840, 0x40);  // 20 ms of loud stereo
  ASSERT_TRUE(source->deliver(block));
  EXPECT_TRUE(audio->recv_for(5s));
  (*pipeline)->system_audio()->set_capturing(false);
  EXPECT_FALSE(source->is_running());
  (*pipeline)->system_audio()->set_capturing(true);
  (*pipeline)->stop();
  EXPECT_FALSE(source->is_running());

  config.capture.captures_audio = false;
  auto silent = CaptureEncodePipeline::start(config, backends);
  ASSERT_TRUE(silent);
  EXPECT_FALSE((*silent)->audio_rx());
}

// A failed first encoder closes the channel and stops the pipeline rather than failing start.
TEST(PipelineTest, AFailingFirstEncoderEndsThePipeline) {
  auto screen = std::make_shared<sim::SimScreen>();
  auto script = std::make_shared<FakeEncoderScript>();
  script->fail_next_creation();
  auto pipeline = CaptureEncodePipeline::start(PipelineConfig::from_profile(NetworkProfile::Lan, 640, 360),
                                               sim_backends(screen, script));
  ASSERT_TRUE(pipeline);
  EXPECT_EQ((*pipeline)->recv_timeout(5s), std::unexpected(quillmere_base::RecvError::Closed));
  EXPECT_FALSE((*pipeline)->is_running());
}

// A denied permission makes start itself fail with that CaptureError wrapped in PipelineError; a
// codec error formats as "codec error: " plus its text.
TEST(PipelineTest, MissingPermissionFailsTheStart) {
  auto backends = sim_backends(std::make_shared<sim::SimScreen>(), std::make_shared<FakeEncoderScript>());
  backends.check_permission = [] {
    return quillmere_base::Result<void, CaptureError>(std::unexpected(CaptureError::permission_denied()));
  };
  auto pipeline = CaptureEncodePipeline::start(PipelineConfig::from_profile(NetworkProfile::Lan, 640, 360), backends);
  ASSERT_FALSE(pipeline);
  EXPECT_EQ(pipeline.error(), PipelineError{CaptureError::permission_denied()});
  EXPECT_TRUE(pipeline.error().to_string().starts_with("Screen Recording permission denied."));
  EXPECT_EQ((PipelineError{PipelineError::Codec{"x"}}.to_string()), "codec error: x");
}

}  // namespace
}  // namespace quillmere_capture::pipeline
