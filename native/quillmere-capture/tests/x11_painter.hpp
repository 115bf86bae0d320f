#pragma once
// Test support: an override-redirect window on an X display that tests paint
// with known colours, through a connection of its own (a subwindow when given
// a parent; left unmapped when asked, to be mapped later).
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace quillmere_capture::testing {

class X11Painter {
 public:
  X11Painter(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
             xcb_window_t parent = XCB_NONE, bool mapped = true)
      : conn_(xcb_connect(display.c_str(), nullptr)), width_(width), height_(height) {
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot open " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, parent == XCB_NONE ? screen->root : parent, x, y, width,
                      height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, window_, 0, nullptr);
    if (mapped) xcb_map_window(conn_, window_);
    sync();
  }
  ~X11Painter() { xcb_disconnect(conn_); }
  X11Painter(const X11Painter&) = delete;
  X11Painter& operator=(const X11Painter&) = delete;

  // Fills a rectangle of the window with a 0xRRGGBB colour.
  void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rect{x, y, w, h};
    xcb_poly_fill_rectangle(conn_, window_, gc_, 1, &rect);
  }

  // A frame of a moving pattern: a dark field with a bright square and bars
  // that move with `t`, so every frame differs from the one before.
  void moving_pattern(int t) {
    fill(0, 0, width_, height_, 0x203040);
    const auto sx = static_cast<std::int16_t>((t * 16) % (width_ - 200));
    fill(sx, static_cast<std::int16_t>(height_ / 3), 200, 200, 0xf0e010);
    for (int bar = 0; bar < 8; ++bar) {
      const auto by = static_cast<std::int16_t>((t * 6 + bar * 130) % height_);
      fill(0, by, width_, 24, 0x20a0f0 + static_cast<std::uint32_t>(bar) * 0x101010);
    }
  }

  // Sets a 32-bit CARDINAL property on the window (a marker such as the
  // privacy curtain's, or _NET_WM_PID).
  void set_cardinal(const std::string& name, std::uint32_t value) {
    auto* atom = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    if (!atom) throw std::runtime_error("cannot intern " + name);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &value);
    std::free(atom);
  }

  void map() { xcb_map_window(conn_, window_); }
  void unmap() { xcb_unmap_window(conn_, window_); }

  // Waits until the server has carried out every request so far.
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* connection() const { return conn_; }
  xcb_window_t window() const { return window_; }

 private:
  xcb_connection_t* conn_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint16_t width_, height_;
};

// A window repainted with a moving pattern every `period` for as long as it
// lives, from a thread of its own: the screen-capture sends frames only when
// the screen changes, so this stands in for a video or a busy application.
class MovingPicture {
 public:
  MovingPicture(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                std::chrono::microseconds period = std::chrono::microseconds(16'667))
      : painter_(display, x, y, width, height), thread_([this, period] {
          auto next = std::chrono::steady_clock::now();
          for (int t = 0; running_; ++t) {
            painter_.moving_pattern(t);
            painter_.sync();
            next += period;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~MovingPicture() {
    running_ = false;
    thread_.join();
  }
  MovingPicture(const MovingPicture&) = delete;
  MovingPicture& operator=(const MovingPicture&) = delete;

 private:
  X11Painter painter_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace quillmere_capture::testing
