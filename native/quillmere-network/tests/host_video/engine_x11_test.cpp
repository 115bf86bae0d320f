// The engine over the real pipeline on an X server the test starts (Xvfb) with
// x264; what it hands a session is decoded as a viewer would.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quillmere_capture/screen.hpp"
#include "quillmere_codec/sim/h264_decoder.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_test/services.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere_network::host_video;

TEST(EngineX11, AViewportRetargetsTheCaptureAndFramesDecodeAtItsSize) {
  quillmere_test::XvfbServer xvfb(1920, 1080);
  setenv("QUILLMERE_VIRTUAL_DISPLAY", "0", 1);  // Xvfb has no spare output: the stream itself is fitted

  EngineBackends b;
  b.pipeline = quillmere_capture::pipeline::linux_backends(xvfb.display());
  b.pipeline.make_audio_source = nullptr;  // the machine's sound server stays untouched
  b.pipeline.wake_displays = [] {};
  b.main_display_size = [&] { return quillmere_capture::screen::main_display_size(xvfb.display()); };
  b.fit.screen_locked = [] { return false; };
  b.fit.session_started = [] {};
  b.fit.session_ended = [] {};
  b.fit.save_window_frames = [] { return std::optional(0); };
  b.fit.fit_windows_to_display = [](std::uint32_t) { return std::optional(0); };
  b.fit.restore_windows = [] { return 0; };
  b.fit.set_pointer_display = [](std::optional<std::uint32_t>) {};
  b.fit.relay_bitrate_cap = [] { return 0u; };
  b.fit.set_audio_preference = [](std::uint8_t) {};
  b.fit.set_audio_relayed = [](bool) {};
  b.fit.clock = quillmere_base::Clock::system();
  b.viewer = std::make_shared<ViewerState>();
  b.run_blocking = [](std::function<void()> work) { work(); };
  auto engine = HostVideoEngine::start(NetworkProfile::Lan, std::move(b));
  unsetenv("QUILLMERE_VIRTUAL_DISPLAY");
  ASSERT_TRUE(engine) << engine.error();

  (*engine)->enable_control_channel({});
  auto hooks = (*engine)->begin_media({});
  ASSERT_TRUE(hooks.control);
  hooks.on_route(false);
  quillmere_codec::sim::H264Decoder decoder;
  // The next picture that decodes, or none when frames stop coming.
  const auto next_picture = [&]() -> std::optional<quillmere_codec::sim::DecodedPicture> {
    while (auto frame = (*engine)->frames()->recv_for(10s)) {
      if (auto picture = decoder.decode(frame->data)) return picture;
    }
    return std::nullopt;
  };
  auto first = next_picture();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1920);
  EXPECT_EQ(first->height, 1080);

  (*hooks.control->viewport_handler)(1280, 720, 100);
  EXPECT_TRUE((*engine)->fit().resizer().wait_applied(10s));
  // Frames encoded before the change may still be queued; the capture's size follows.
  auto picture = next_picture();
  for (int i = 0; i < 120 && picture && picture->width != 1280; ++i) picture = next_picture();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1280);
  EXPECT_EQ(picture->height, 720);
  (*engine)->stop_media();
}

}  // namespace
