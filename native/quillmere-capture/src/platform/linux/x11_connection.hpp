#pragma once
// A connection to an X display with the extensions screen and cursor capture use.
#include <xcb/xcb.h>

#include "platform/linux/xcb_reply.hpp"
#include "quillmere_x11/xcb.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere_capture::x11 {

class Connection {
 public:
  // None when the display cannot be opened. `name` none means $DISPLAY.
  static std::unique_ptr<Connection> open(const std::optional<std::string>& name);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return display_.connection.get(); }
  xcb_screen_t* screen() const { return display_.screen; }
  xcb_window_t root() const { return display_.screen->root; }
  bool broken() const { return xcb_connection_has_error(get()) != 0; }
  bool has_shm() const { return shm_; }
  bool has_randr() const { return randr_; }
  bool has_xfixes() const { return xfixes_; }
  std::uint8_t randr_event_base() const { return randr_event_base_; }

 private:
  explicit Connection(quillmere_x11::XcbDisplay display) : display_(std::move(display)) {}
  quillmere_x11::XcbDisplay display_;
  bool shm_ = false, randr_ = false, xfixes_ = false;
  std::uint8_t randr_event_base_ = 0;
};

// An active RandR output: connected and driven by a CRTC.
struct Output {
  std::uint32_t id = 0;
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
};

// The active outputs, or the failure's text.
std::optional<std::vector<Output>> list_outputs(Connection& conn, std::string* error);

// The primary output, else the first active one.
const Output* main_output(const std::vector<Output>& outputs);

}  // namespace quillmere_capture::x11
