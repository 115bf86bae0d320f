// The X11 capture backend against a real X server (Xvfb, started per test).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <future>

#include "quillmere_base/log.hpp"
#include "quillmere_capture/screen.hpp"
#include "quillmere_test/services.hpp"
#include "x11_painter.hpp"

namespace quillmere_capture::screen {
namespace {

using namespace std::chrono_literals;
using quillmere_base::Clock;
using quillmere_base::ManualClock;

CaptureSettings settings(std::uint32_t w, std::uint32_t h) {
  CaptureSettings s;
  s.fps = 30;
  s.width = w;
  s.height = h;
  s.shows_cursor = false;
  s.captures_audio = false;
  return s;
}

// Pumps the backend on the real clock until it delivers a frame.
std::optional<CapturedFrame> next_frame(CaptureBackend& backend, FrameQueue& queue) {
  std::optional<CapturedFrame> frame;
  quillmere_test::wait_until([&] {
    backend.pump(Clock::system()->now());
    frame = queue.take_newest();
    return frame.has_value() || backend.is_stopped();
  }, 5s);
  return frame;
}

std::uint32_t rgb_at(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
  const Surface& s = *frame.surface;
  const std::uint8_t* p = s.pixels() + std::size_t{y} * s.stride() + std::size_t{x} * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

TEST(X11ScreenTest, CapturesAPaintedWindowWithTheRightPixelsAndFollowsResize) {
  quillmere_test::XvfbServer xvfb(640, 480);
  testing::X11Painter painter(xvfb.display(), 100, 50, 200, 100);
  painter.fill(0, 0, 100, 50, 0xff0000);
  painter.fill(100, 0, 100, 50, 0x00ff00);
  painter.fill(0, 50, 100, 50, 0x0000ff);
  painter.fill(100, 50, 100, 50, 0xffffff);
  painter.sync();

  auto backend = make_x11_backend(xvfb.display(), Clock::system());
  auto queue = std::make_shared<FrameQueue>(4);
  ASSERT_TRUE(backend->check_permission());
  ASSERT_TRUE(backend->start(settings(640, 480), queue)) << "start";
  auto frame = next_frame(*backend, *queue);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->surface->width(), 640u);
  EXPECT_EQ(frame->surface->height(), 480u);
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(rgb_at(*frame, 150, 75), 0xff0000u);
  EXPECT_EQ(rgb_at(*frame, 250, 75), 0x00ff00u);
  EXPECT_EQ(rgb_at(*frame, 150, 125), 0x0000ffu);
  EXPECT_EQ(rgb_at(*frame, 299, 149), 0xffffffu);
  EXPECT_EQ(rgb_at(*frame, 99, 49), 0x000000u);  // just outside the window

  // Repainting shows up in the next frame.
  painter.fill(0, 0, 100, 50, 0x123456);
  painter.sync();
  frame = next_frame(*backend, *queue);
  ASSERT_TRUE(frame);
  EXPECT_EQ(rgb_at(*frame, 150, 75), 0x123456u);

  ASSERT_TRUE(backend->resize(320, 240));
  frame = next_frame(*backend, *queue);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 240u);
  ASSERT_TRUE(backend->stop());
  EXPECT_TRUE(backend->is_stopped());
}

TEST(X11ScreenTest, ThePointerIsDrawnOnlyWhenShown) {
  quillmere_test::XvfbServer xvfb(320, 240);
  testing::X11Painter painter(xvfb.display(), 0, 0, 320, 240);
  painter.fill(0, 0, 320, 240, 0x00ff00);
  xcb_warp_pointer(painter.connection(), XCB_NONE, painter.window(), 0, 0, 0, 0, 100, 100);
  painter.sync();
  auto count_changed = [&](bool shows_cursor) {
    auto backend = make_x11_backend(xvfb.display(), Clock::system());
    auto queue = std::make_shared<FrameQueue>(4);
    CaptureSettings s = settings(320, 240);
    s.shows_cursor = shows_cursor;
    EXPECT_TRUE(backend->start(s, queue));
    auto frame = next_frame(*backend, *queue);
    int changed = 0;
    for (std::uint32_t y = 80; y < 130; ++y) {
      for (std::uint32_t x = 80; x < 130; ++x) changed += rgb_at(*frame, x, y) != 0x00ff00u;
    }
    return changed;
  };
  EXPECT_EQ(count_changed(false), 0);
  EXPECT_GT(count_changed(true), 10);
}

// Pumps until a frame has `rgb` at (x, y); the last frame when none came.
std::optional<CapturedFrame> frame_showing(CaptureBackend& backend, FrameQueue& queue, std::uint32_t x,
                                           std::uint32_t y, std::uint32_t rgb) {
  std::optional<CapturedFrame> frame;
  quillmere_test::wait_until([&] {
    frame = next_frame(backend, queue);
    return !frame || rgb_at(*frame, x, y) == rgb;
  }, 5s);
  return frame;
}

// One pixel of the root window: what the local screen shows.
std::uint32_t screen_rgb_at(xcb_connection_t* c, std::int16_t x, std::int16_t y) {
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* image = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, 1, 1, ~0u), nullptr);
  if (!image) return 0xdeadbeef;
  std::uint32_t pixel = 0;
  std::memcpy(&pixel, xcb_get_image_data(image), 4);
  std::free(image);
  return pixel & 0xffffff;
}

TEST(X11ScreenTest, ThePrivacyCurtainHidesTheScreenLocallyButNotFromTheCapture) {
  quillmere_test::XvfbServer xvfb(320, 240);
  testing::X11Painter desktop(xvfb.display(), 40, 40, 100, 80);
  desktop.fill(0, 0, 100, 80, 0xff0000);
  desktop.sync();
  auto backend = make_x11_backend(xvfb.display(), Clock::system());
  auto queue = std::make_shared<FrameQueue>(4);
  ASSERT_TRUE(backend->start(settings(320, 240), queue));
  ASSERT_TRUE(next_frame(*backend, *queue));

  // The host's curtain: mapped, then marked, and owned by this process like
  // the host's other windows, which the capture blacks out.
  testing::X11Painter curtain(xvfb.display(), 0, 0, 320, 240);
  curtain.fill(0, 0, 320, 240, 0x0000ff);
  curtain.set_cardinal("_QUILLMERE_CURTAIN", 1);
  curtain.set_cardinal("_NET_WM_PID", static_cast<std::uint32_t>(getpid()));
  curtain.sync();
  ASSERT_TRUE(backend->refresh_content_filter());
  EXPECT_EQ(screen_rgb_at(curtain.connection(), 60, 60), 0x0000ffu);
  EXPECT_EQ(screen_rgb_at(curtain.connection(), 200, 200), 0x0000ffu);

  // A curtain that appears is seen within a quarter of a second.
  auto frame = frame_showing(*backend, *queue, 60, 60, 0xff0000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(rgb_at(*frame, 60, 60), 0xff0000u);
  EXPECT_EQ(rgb_at(*frame, 139, 119), 0xff0000u);
  EXPECT_EQ(rgb_at(*frame, 200, 200), 0x000000u);

  // What is drawn beneath the curtain reaches the viewer.
  desktop.fill(0, 0, 50, 80, 0x00ff00);
  desktop.sync();
  frame = next_frame(*backend, *queue);
  ASSERT_TRUE(frame);
  EXPECT_EQ(rgb_at(*frame, 60, 60), 0x00ff00u);
  EXPECT_EQ(rgb_at(*frame, 100, 60), 0xff0000u);
  EXPECT_EQ(screen_rgb_at(curtain.connection(), 60, 60), 0x0000ffu);

  // Once the curtain is gone the screen is grabbed as it is.
  curtain.unmap();
  curtain.sync();
  frame = next_frame(*backend, *queue);
  ASSERT_TRUE(frame);
  EXPECT_EQ(rgb_at(*frame, 60, 60), 0x00ff00u);
  EXPECT_EQ(screen_rgb_at(curtain.connection(), 60, 60), 0x00ff00u);
}

// A manual clock that counts the sleeps begun, so a test can step a worker
// through its pauses one by one.
class CountingClock final : public Clock {
 public:
  TimePoint now() const override { return inner_.now(); }
  WallTime wall_now() const override { return inner_.wall_now(); }
  bool sleep_until(TimePoint deadline, std::stop_token stop) override {
    ++sleeps_;
    return inner_.sleep_until(deadline, std::move(stop));
  }
  void advance(Duration d) { inner_.advance(d); }
  int sleeps() const { return sleeps_.load(); }

 private:
  ManualClock inner_;
  std::atomic<int> sleeps_{0};
};

TEST(X11ScreenTest, RetargetToAMissingOutputGivesNoDisplayAfterThirtyTries) {
  quillmere_test::XvfbServer xvfb(320, 240);
  auto clock = std::make_shared<CountingClock>();
  auto backend = make_x11_backend(xvfb.display(), clock);
  auto queue = std::make_shared<FrameQueue>(4);
  ASSERT_TRUE(backend->start(settings(320, 240), queue));

  auto result = std::async(std::launch::async, [&] { return backend->retarget(0x7fff'0001, 320, 240); });
  int pauses = 0;
  const auto started = clock->now();
  auto finished = [&] { return result.wait_for(0s) == std::future_status::ready; };
  while (!finished()) {
    // Every pause must be released, or the worker would outlive the test.
    quillmere_test::wait_until([&] { return clock->sleeps() > pauses || finished(); });
    if (clock->sleeps() > pauses) {
      ++pauses;
      clock->advance(100ms);
    }
  }
  auto retargeted = result.get();
  ASSERT_FALSE(retargeted);
  EXPECT_EQ(retargeted.error(), CaptureError::no_display());
  EXPECT_EQ(pauses, 30);
  EXPECT_EQ(clock->now() - started, 3s);

  // The display that does exist is taken at once, without a pause.
  ASSERT_TRUE(backend->retarget(std::nullopt, 160, 120));
  EXPECT_EQ(clock->now() - started, 3s);
}

TEST(X11ScreenTest, OperationsBeforeStartAreRefused) {
  quillmere_test::XvfbServer xvfb(320, 240);
  auto backend = make_x11_backend(xvfb.display(), Clock::system());
  EXPECT_EQ(backend->resize(10, 10), std::unexpected(CaptureError::start("resize before start")));
  EXPECT_EQ(backend->retarget(std::nullopt, 10, 10), std::unexpected(CaptureError::start("retarget before start")));
  EXPECT_EQ(backend->refresh_content_filter(), false);
  EXPECT_TRUE(backend->is_stopped());
}

TEST(X11ScreenTest, AKilledXServerStopsTheStreamAndANewOneCanBeCaptured) {
  quillmere_test::XvfbServer xvfb(320, 240);
  quillmere_base::log::Capture logs;
  auto backend = make_x11_backend(xvfb.display(), Clock::system());
  auto queue = std::make_shared<FrameQueue>(4);
  ASSERT_TRUE(backend->start(settings(320, 240), queue));
  ASSERT_TRUE(next_frame(*backend, *queue));

  xvfb.kill();
  ASSERT_TRUE(quillmere_test::wait_until([&] {
    backend->pump(Clock::system()->now());
    return backend->is_stopped();
  }));
  EXPECT_TRUE(logs.contains("ScreenCaptureKit stopped the capture stream (X connection lost)"));
  (void)backend->stop();
  EXPECT_EQ(backend->start(settings(320, 240), queue), std::unexpected(CaptureError::no_display()));

  xvfb.restart();
  // The new server takes a moment to listen on the display's socket.
  ASSERT_TRUE(quillmere_test::wait_until([&] { return backend->start(settings(320, 240), queue).has_value(); }));
  EXPECT_TRUE(next_frame(*backend, *queue));
}

TEST(X11ScreenTest, NoXServerMeansNoPermission) {
  EXPECT_FALSE(preflight_screen_capture_access(":31999"));
  EXPECT_EQ(check_screen_recording_permission(":31999"), std::unexpected(CaptureError::permission_denied()));
  EXPECT_FALSE(main_display_size(":31999"));
}

}  // namespace
}  // namespace quillmere_capture::screen
