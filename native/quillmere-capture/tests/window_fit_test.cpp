// Window fitting under Xvfb with test windows (no window manager).
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <cstdlib>

#include "quillmere_capture/window_fit.hpp"
#include "quillmere_test/services.hpp"

namespace {

using namespace quillmere_capture::virtual_display;

// Opens bare test windows through its own xcb connection; with no window manager, each window
// keeps exactly the geometry it was created with.
struct Windows {
  xcb_connection_t* c;
  xcb_screen_t* screen;
  explicit Windows(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  ~Windows() { xcb_disconnect(c); }

  // Creates a top-level window at the given frame, with an optional WM_NORMAL_HINTS minimum size,
  // and maps it.
  xcb_window_t open(int x, int y, int w, int h, std::optional<std::pair<int, int>> min_size = std::nullopt) {
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    if (min_size) {
      xcb_size_hints_t hints{};
      xcb_icccm_size_hints_set_min_size(&hints, min_size->first, min_size->second);
      xcb_icccm_set_wm_normal_hints(c, window, &hints);
    }
    xcb_map_window(c, window);
    // A round trip, so that the server has made and mapped the window before the fitter looks.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return window;
  }

  // Returns the screen's first RandR output, the display the windows are fitted to.
  std::uint32_t output() {
    auto res = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, screen->root),
                                                           nullptr);
    const std::uint32_t first = *xcb_randr_get_screen_resources_current_outputs(res);
    std::free(res);
    return first;
  }
};

TEST(WindowFitOnXvfb, OversizeAndMinimumSizeWindowsAreFittedAndPutBack) {
  quillmere_test::XvfbServer xvfb(1280, 800);
  Windows test(xvfb.display());
  // Oversize exceeds 1280x800 both ways; stubborn's minimum width of 1400 is wider than the
  // screen; inside fits as it is.
  const auto oversize = test.open(100, 100, 1600, 1000);
  const auto stubborn = test.open(600, 10, 1500, 300, std::pair(1400, 300));
  const auto inside = test.open(300, 300, 200, 200);

  auto system = make_x11_window_system(xvfb.display());
  ASSERT_TRUE(system);
  WindowFitter fitter(system, quillmere_base::Clock::system());
  // All three windows are saved, but fitting moves only the two that stick out.
  EXPECT_EQ(fitter.save_window_frames(), 3);
  EXPECT_EQ(fitter.fit_windows_to_display(test.output()), 2) << "the window already inside is left alone";

  // Below the 25-point top allowance, shrunk to the area.
  EXPECT_EQ(system->frame(oversize), (Frame{0, 25, 1280, 775}));
  // Kept at its minimum width, re-placed so that its origin is inside the area.
  EXPECT_EQ(system->frame(stubborn), (Frame{0, 25, 1400, 300}));
  EXPECT_EQ(system->frame(inside), (Frame{300, 300, 200, 200}));

  // Only the two fitted windows are moved back; inside was never touched.
  EXPECT_EQ(fitter.restore_windows(), 2);
  EXPECT_EQ(system->frame(oversize), (Frame{100, 100, 1600, 1000}));
  EXPECT_EQ(system->frame(stubborn), (Frame{600, 10, 1500, 300}));
  // Every saved frame is forgotten: nothing left to put back.
  EXPECT_EQ(fitter.restore_windows(), 0);
}

}  // namespace
