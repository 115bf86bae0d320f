// The X11 capture backend against a real X server (Xvfb, started per test).
#include <gtest/gtest.h>

#include <unistd.h>

#include <xcb/composite.h>
#include <xcb/xtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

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

// A frame of the screen as it is now, once the backend has read what happened.
std::optional<CapturedFrame> next_frame(CaptureBackend& backend, FrameQueue& queue) {
  std::optional<CapturedFrame> frame;
  quillmere_test::wait_until(
      [&] {
        (void)backend.take_changes();
        if (!backend.grab()) return backend.is_stopped();
        frame = queue.take_newest();
        return frame.has_value();
      },
      5s);
  return frame;
}

// Once the X server has carried out everything `painter` asked for, whether
// the backend reports a change: it waits for the report (the server writes it
// as it answers the painter), or, when none is expected, takes what is there.
bool reports_change(CaptureBackend& backend, testing::X11Painter& painter, bool expected) {
  painter.sync();
  if (!expected) return backend.take_changes();
  const auto deadline = Clock::system()->now() + 10s;
  while (Clock::system()->now() < deadline) {
    if (backend.take_changes()) return true;
    backend.wait_until(deadline, {}, -1);
  }
  return false;
}

// Moves the pointer as a device would (XTest), which XInput reports as raw motion.
void move_pointer(testing::X11Painter& painter, std::int16_t x, std::int16_t y) {
  xcb_connection_t* c = painter.connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
}

// Whether the server draws `window` off-screen (redirected): only then may
// its pixmap be named.
bool redirected(testing::X11Painter& window) {
  xcb_connection_t* c = window.connection();
  free(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window.window(), pixmap));
  if (error) {
    free(error);
    return false;
  }
  xcb_free_pixmap(c, pixmap);
  return true;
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

TEST(X11ScreenTest, WhileWatchedOnlyWhatChangesIsReportedAndOnlyThenAreTheWindowsRedirected) {
  quillmere_test::XvfbServer xvfb(320, 240);
  testing::X11Painter painter(xvfb.display(), 20, 20, 200, 100);
  testing::X11Painter inner(xvfb.display(), 0, 0, 50, 50, painter.window());  // a subwindow, as toolkits make
  painter.fill(0, 0, 200, 100, 0x00ff00);
  inner.fill(0, 0, 50, 50, 0x0000ff);
  inner.sync();
  auto backend = make_x11_backend(xvfb.display(), Clock::system());
  auto queue = std::make_shared<FrameQueue>(4);
  CaptureSettings s = settings(320, 240);
  s.shows_cursor = true;
  ASSERT_TRUE(backend->start(s, queue));
  // Unwatched: nothing is followed and the windows are drawn on screen.
  EXPECT_FALSE(reports_change(*backend, painter, false));
  painter.fill(100, 0, 10, 10, 0xff0000);
  EXPECT_FALSE(reports_change(*backend, painter, false));
  EXPECT_FALSE(redirected(painter));

  backend->set_watched(true);
  EXPECT_TRUE(redirected(painter));
  // The first look reports the picture as new; after a grab a still screen reports nothing.
  EXPECT_TRUE(reports_change(*backend, painter, true));
  ASSERT_TRUE(next_frame(*backend, *queue));
  EXPECT_FALSE(reports_change(*backend, painter, false));

  // Drawing, in a window or in its subwindow, a new window and the pointer's moves are changes.
  painter.fill(100, 0, 10, 10, 0x00ffff);
  EXPECT_TRUE(reports_change(*backend, painter, true));
  ASSERT_TRUE(next_frame(*backend, *queue));
  inner.fill(0, 0, 10, 10, 0xffff00);
  EXPECT_TRUE(reports_change(*backend, inner, true));
  ASSERT_TRUE(next_frame(*backend, *queue));
  testing::X11Painter later(xvfb.display(), 250, 150, 40, 40);
  EXPECT_TRUE(reports_change(*backend, later, true));
  ASSERT_TRUE(next_frame(*backend, *queue));
  later.fill(0, 0, 10, 10, 0xffffff);
  EXPECT_TRUE(reports_change(*backend, later, true));
  ASSERT_TRUE(next_frame(*backend, *queue));
  move_pointer(painter, 100, 100);
  EXPECT_TRUE(reports_change(*backend, painter, true));
  // A pointer the frames do not show is not followed (a grab's round trip
  // makes sure the server has heard so).
  backend->settings().shows_cursor = false;
  ASSERT_TRUE(next_frame(*backend, *queue));
  move_pointer(painter, 120, 110);
  EXPECT_FALSE(reports_change(*backend, painter, false));

  backend->set_watched(false);
  EXPECT_FALSE(redirected(painter));
  painter.fill(100, 0, 10, 10, 0x123456);
  EXPECT_FALSE(reports_change(*backend, painter, false));
  ASSERT_TRUE(backend->stop());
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
  backend->set_watched(true);  // a viewer connects: the windows are redirected before the curtain comes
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

  // The first frame after the curtain appeared is the whole desktop beneath it.
  auto frame = next_frame(*backend, *queue);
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
    (void)backend->take_changes();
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

// The shared-memory segments of `bytes` that this process made and that are
// still attached somewhere (a removed segment stays listed until then).
int own_segments(std::size_t bytes) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string header;
  std::getline(table, header);
  int count = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    long long key = 0, id = 0, perms = 0, size = 0, creator = 0;
    fields >> key >> id >> perms >> size >> creator;
    if (static_cast<std::size_t>(size) == bytes && creator == getpid()) ++count;
  }
  return count;
}

// The server maps a segment's pages the first time it writes them and serves
// nobody meanwhile, so the stream's first frame brings all three segments
// (one at the encoder, the newest queued frame, one being grabbed) and no
// grab makes another: frames queued behind the newest give theirs back, and
// a grab that finds all three held by the consumer is skipped.
TEST(X11ScreenTest, TheFirstFrameBringsEverySegmentAndNoGrabMakesAnother) {
  quillmere_test::XvfbServer xvfb(352, 288);  // a size no other test here uses
  const std::size_t bytes = 352 * 288 * 4;
  testing::X11Painter painter(xvfb.display(), 0, 0, 352, 288);
  auto backend = make_x11_backend(xvfb.display(), Clock::system());
  auto queue = std::make_shared<FrameQueue>(4);
  ASSERT_TRUE(backend->start(settings(352, 288), queue));
  ASSERT_TRUE(backend->grab());
  EXPECT_EQ(own_segments(bytes), 3);

  // Nobody takes the frames: each grab reuses the surface of one the encoder would skip.
  for (int i = 0; i < 20; ++i) {
    painter.fill(0, 0, 352, 288, 0x010101 * static_cast<std::uint32_t>(i));
    painter.sync();
    ASSERT_TRUE(backend->grab()) << "grab " << i;
  }
  EXPECT_EQ(own_segments(bytes), 3);
  auto newest = queue->take_newest();
  ASSERT_TRUE(newest);
  EXPECT_EQ(rgb_at(*newest, 10, 10), 0x131313u);  // the last picture, nothing older

  // The consumer holds all three: the grab waits for one instead of making a fourth.
  std::vector<CapturedFrame> held{std::move(*newest)};
  while (held.size() < 3) {
    ASSERT_TRUE(backend->grab());
    held.push_back(*queue->take_newest());
  }
  EXPECT_FALSE(backend->grab());
  EXPECT_EQ(own_segments(bytes), 3);
  held.pop_back();
  EXPECT_TRUE(backend->grab());
  EXPECT_EQ(own_segments(bytes), 3);
}

TEST(X11ScreenTest, NoXServerMeansNoPermission) {
  EXPECT_FALSE(preflight_screen_capture_access(":31999"));
  EXPECT_EQ(check_screen_recording_permission(":31999"), std::unexpected(CaptureError::permission_denied()));
  EXPECT_FALSE(main_display_size(":31999"));
}

}  // namespace
}  // namespace quillmere_capture::screen
