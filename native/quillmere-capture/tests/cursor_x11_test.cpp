// The cursor image against a real X server (Xvfb, started per test), with a
// cursor of known pixels set on the root window under the pointer.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <array>

#include "quillmere_capture/cursor.hpp"
#include "quillmere_test/services.hpp"

namespace quillmere_capture::cursor {
namespace {

// The cursor pixmaps are this size, so the decoded PNG must be too.
constexpr int kSize = 16;

// Sets a 16×16 cursor on the root: red where x < 8, blue where 8 ≤ x < 12,
// transparent from x = 12 on.
class RootCursor {
 public:
  // Connects to the fixture's Xvfb. Source and mask are built once and reused by every set.
  explicit RootCursor(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    source_ = bitmap(8);
    mask_ = bitmap(12);
  }
  ~RootCursor() { xcb_disconnect(conn_); }

  void set(std::uint16_t hot_x, std::uint16_t hot_y, std::uint16_t red = 0xffff) {
    const xcb_cursor_t cursor = xcb_generate_id(conn_);
    // Foreground is (red, 0, 0) where the source bit is 1, and background is pure blue where it is
    // 0. The mask hides columns from 12 on, which gives the red, blue and transparent bands.
    xcb_create_cursor(conn_, cursor, source_, mask_, red, 0, 0, 0, 0, 0xffff, hot_x, hot_y);
    xcb_change_window_attributes(conn_, screen_->root, XCB_CW_CURSOR, &cursor);
    // Freeing the cursor after assigning it leaves the root's reference in place.
    xcb_free_cursor(conn_, cursor);
    // A GetInputFocus round trip makes the server handle the requests above before the test reads
    // the cursor. The reply is freed unused.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

 private:
  // A depth-1 pixmap whose columns left of `set_below` are 1.
  xcb_pixmap_t bitmap(std::uint16_t set_below) {
    const xcb_pixmap_t pixmap = xcb_generate_id(conn_);
    // A depth-1 pixmap is cleared to 0, then its columns left of set_below are filled with 1.
    xcb_create_pixmap(conn_, 1, pixmap, screen_->root, kSize, kSize);
    const xcb_gcontext_t gc = xcb_generate_id(conn_);
    std::uint32_t zero = 0, one = 1;
    xcb_create_gc(conn_, gc, pixmap, XCB_GC_FOREGROUND, &zero);
    const xcb_rectangle_t all{0, 0, kSize, kSize};
    xcb_poly_fill_rectangle(conn_, pixmap, gc, 1, &all);
    xcb_change_gc(conn_, gc, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t left{0, 0, set_below, kSize};
    xcb_poly_fill_rectangle(conn_, pixmap, gc, 1, &left);
    xcb_free_gc(conn_, gc);
    return pixmap;
  }

  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  xcb_pixmap_t source_ = 0, mask_ = 0;
};

// Decodes to 8-bit RGBA with libpng's simplified API. On failure it returns an empty vector and
// leaves width and height unchanged.
std::vector<std::uint8_t> decode_png(const std::vector<std::uint8_t>& png, int* width, int* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return {};
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return rgba;
}

class CursorTest : public ::testing::Test {
 protected:
  // xvfb is declared before root, so the server exists before RootCursor connects to it. DISPLAY
  // points current_cursor at the same server.
  CursorTest() : root(xvfb.display()) { setenv("DISPLAY", xvfb.display().c_str(), 1); }
  quillmere_test::XvfbServer xvfb{320, 240};
  RootCursor root;
};

TEST_F(CursorTest, ThePngCarriesTheCursorsPixelsOnlyWhenItChanged) {
  root.set(2, 3);
  // A previous hash of 0 makes the call return the image as a PNG along with the hash.
  auto first = current_cursor(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, kSize);
  EXPECT_EQ(first->height, kSize);
  EXPECT_EQ(first->hot_x, 2);
  EXPECT_EQ(first->hot_y, 3);
  ASSERT_TRUE(first->png);

  int w = 0, h = 0;
  auto rgba = decode_png(*first->png, &w, &h);
  ASSERT_EQ(w, kSize);
  ASSERT_EQ(h, kSize);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const std::uint8_t* px = &rgba[(y * kSize + x) * 4];
      const std::array<std::uint8_t, 4> got{px[0], px[1], px[2], px[3]};
      // Expected pixels: opaque red for x < 8, opaque blue for 8 ≤ x < 12, then fully transparent.
      const std::array<std::uint8_t, 4> want = x < 8 ? std::array<std::uint8_t, 4>{255, 0, 0, 255}
                                               : x < 12 ? std::array<std::uint8_t, 4>{0, 0, 255, 255}
                                                        : std::array<std::uint8_t, 4>{0, 0, 0, 0};
      ASSERT_EQ(got, want) << "pixel " << x << "," << y;
    }
  }

  // Unchanged: the same hash and no PNG.
  auto second = current_cursor(first->hash);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hash, first->hash);
  EXPECT_FALSE(second->png);
  EXPECT_EQ(current_cursor(0)->hash, first->hash);  // stable

  // The same image with another hot spot, and another image, are changes.
  root.set(4, 3);
  // Only the hot spot changed, yet the hash differs and a PNG is sent.
  auto moved = current_cursor(first->hash);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->hash, first->hash);
  EXPECT_TRUE(moved->png);
  // Foreground red 0x8000 with the first hot spot differs from both the first cursor and the moved
  // one.
  root.set(2, 3, 0x8000);
  auto recoloured = current_cursor(first->hash);
  ASSERT_TRUE(recoloured);
  EXPECT_NE(recoloured->hash, first->hash);
  EXPECT_NE(recoloured->hash, moved->hash);
}

TEST(CursorWithoutDisplayTest, NoDisplayMeansNoCursor) {
  // No server listens on this display, so both the C++ call and the C entry point fail, including
  // with a null output pointer.
  setenv("DISPLAY", ":31998", 1);
  EXPECT_FALSE(current_cursor(0));
  qm_cursor_info info{};
  EXPECT_FALSE(qm_cursor_current(0, &info));
  EXPECT_FALSE(qm_cursor_current(0, nullptr));
}

}  // namespace
}  // namespace quillmere_capture::cursor
