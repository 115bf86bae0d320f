// The whole pipeline on a real X server (Xvfb, started per test) with x264;
// what comes out is decoded with libavcodec, as a viewer would.
#include <gtest/gtest.h>

#include "quillmere_base/log.hpp"
#include "quillmere_capture/pipeline.hpp"
#include "quillmere_codec/sim/h264_decoder.hpp"
#include "quillmere_test/services.hpp"
#include "x11_painter.hpp"

namespace quillmere_capture::pipeline {
namespace {

using namespace std::chrono_literals;
using quillmere_codec::sim::H264Decoder;

// The Linux backends on the test's display, without touching the machine's
// sound server or power settings.
PipelineBackends test_backends(const std::string& display, int* wakes = nullptr) {
  PipelineBackends b = linux_backends(display);
  b.make_audio_source = nullptr;
  b.wake_displays = [wakes] {
    if (wakes) ++*wakes;
  };
  return b;
}

std::unique_ptr<CaptureEncodePipeline> start_lan(const std::string& display, std::uint32_t w, std::uint32_t h,
                                                 int* wakes = nullptr) {
  auto config = PipelineConfig::from_profile(NetworkProfile::Lan, w, h);
  config.capture.captures_audio = false;
  auto pipeline = CaptureEncodePipeline::start(config, test_backends(display, wakes));
  EXPECT_TRUE(pipeline) << pipeline.error().to_string();
  return pipeline ? std::move(*pipeline) : nullptr;
}

EncodedFrame next(CaptureEncodePipeline& pipeline) {
  auto frame = pipeline.recv_timeout(10s);
  EXPECT_TRUE(frame) << "no encoded frame";
  return frame ? std::move(*frame) : EncodedFrame{};
}

TEST(PipelineX11Test, StreamsDecodableFramesFollowsResizeAndForcedKeyframes) {
  quillmere_test::XvfbServer xvfb(1600, 900);
  quillmere_capture::testing::MovingPicture picture_changing(xvfb.display(), 0, 0, 1600, 900);
  auto pipeline = start_lan(xvfb.display(), 1600, 900);
  ASSERT_TRUE(pipeline);
  H264Decoder decoder;

  EncodedFrame first = next(*pipeline);
  ASSERT_TRUE(first.keyframe);
  auto picture = decoder.decode(first.data);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1600);
  EXPECT_EQ(picture->height, 900);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(decoder.decode(next(*pipeline).data));

  // Retarget to 1280×720: acknowledged, and later frames come out at that size.
  StreamResizer resizer = pipeline->resizer();
  EncoderConfig smaller = resizer.target();
  smaller.width = 1280;
  smaller.height = 720;
  ASSERT_TRUE(resizer.resize(smaller));
  EXPECT_TRUE(resizer.wait_applied(5s));
  bool resized = false;
  for (int i = 0; i < 120 && !resized; ++i) {
    auto p = decoder.decode(next(*pipeline).data);
    resized = p && p->width == 1280 && p->height == 720;
  }
  EXPECT_TRUE(resized);

  // A forced keyframe comes out as an IDR picture.
  for (int i = 0; i < 3; ++i) decoder.decode(next(*pipeline).data);
  pipeline->keyframe_request()->store(true);
  bool idr = false;
  for (int i = 0; i < 20 && !idr; ++i) {
    EncodedFrame f = next(*pipeline);
    auto p = decoder.decode(f.data);
    idr = f.keyframe && p && p->idr;
  }
  EXPECT_TRUE(idr);

  pipeline->stop();
  EXPECT_FALSE(pipeline->is_running());
  auto after = pipeline->recv_timeout(0ms);
  while (after) after = pipeline->recv_timeout(0ms);
  EXPECT_EQ(after.error(), quillmere_base::RecvError::Closed);  // every sender (thread) is gone
}

TEST(PipelineX11Test, OnAStaticScreenAKeyframeRequestIsAnsweredAndAViewerStartsOnAKeyframe) {
  quillmere_test::XvfbServer xvfb(640, 360);
  quillmere_capture::testing::X11Painter painter(xvfb.display(), 40, 40, 300, 200);
  painter.moving_pattern(0);
  painter.sync();
  quillmere_base::log::Capture logs;
  auto pipeline = start_lan(xvfb.display(), 640, 360);
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(next(*pipeline).keyframe);

  // Nothing moves, and yet a keyframe request gets its keyframe.
  pipeline->keyframe_request()->store(true);
  EncodedFrame asked = next(*pipeline);
  EXPECT_TRUE(asked.keyframe);
  EXPECT_TRUE(H264Decoder().decode(asked.data));

  // No viewer: nothing is grabbed, whatever changes. A viewer who comes then
  // starts on a keyframe of the screen as it is.
  pipeline->set_watched(false);
  ASSERT_TRUE(quillmere_test::wait_until([&] { return logs.contains("capture paused: no viewer"); }));
  while (pipeline->recv_timeout(0ms)) {
  }
  painter.fill(0, 0, 300, 200, 0xff0000);
  painter.sync();
  pipeline->set_watched(true);
  EncodedFrame resumed = next(*pipeline);
  EXPECT_TRUE(resumed.keyframe);
  auto picture = H264Decoder().decode(resumed.data);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->idr);
  const std::uint8_t* pixel = &picture->bgra[(std::size_t{100} * 640 + 100) * 4];
  EXPECT_GT(pixel[2], 200);  // red, give or take the encoding
  EXPECT_LT(pixel[1], 60);
}

TEST(PipelineX11Test, AFullConsumerChannelDropsFramesAndResumesOnAKeyframe) {
  quillmere_test::XvfbServer xvfb(640, 360);
  quillmere_capture::testing::MovingPicture picture_changing(xvfb.display(), 0, 0, 640, 360);
  quillmere_base::log::Capture logs;
  auto pipeline = start_lan(xvfb.display(), 640, 360);
  ASSERT_TRUE(pipeline);
  H264Decoder decoder;
  ASSERT_TRUE(decoder.decode(next(*pipeline).data));

  // Stop reading until the encoder has had to drop a frame.
  ASSERT_TRUE(quillmere_test::wait_until([&] { return logs.contains("encoded frame dropped (consumer backlog)"); }));
  // The channel held 16 frames when the drop happened; nothing could enter it
  // since, so the 17th frame read is the first one sent after the backlog.
  for (int i = 0; i < 16; ++i) next(*pipeline);
  EncodedFrame resumed = next(*pipeline);
  EXPECT_TRUE(resumed.keyframe);
  H264Decoder fresh;  // a viewer that joins here can decode from this frame on
  auto p = fresh.decode(resumed.data);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->idr);
}

TEST(PipelineX11Test, AKilledXServerIsRestartedWhenItComesBack) {
  quillmere_test::XvfbServer xvfb(320, 240);
  quillmere_base::log::Capture logs;
  int wakes = 0;
  auto pipeline = start_lan(xvfb.display(), 320, 240, &wakes);
  ASSERT_TRUE(pipeline);
  next(*pipeline);

  xvfb.kill();
  ASSERT_TRUE(quillmere_test::wait_until(
      [&] { return logs.contains("capture stream stopped by the system — restarting it"); }, 60s));
  ASSERT_TRUE(
      quillmere_test::wait_until([&] { return logs.contains("capture restart failed: no capture display found"); }, 60s));
  while (pipeline->recv_timeout(100ms)) {
  }

  xvfb.restart();
  // The supervisor retries on its back-off (3 s doubling up to 30 s), so the
  // restart can come a full back-off after the server is back.
  ASSERT_TRUE(quillmere_test::wait_until([&] { return logs.contains("capture stream restarted"); }, 90s));
  EXPECT_TRUE(pipeline->recv_timeout(10s));
  EXPECT_GE(wakes, 1);
  EXPECT_TRUE(pipeline->is_running());
}

}  // namespace
}  // namespace quillmere_capture::pipeline
