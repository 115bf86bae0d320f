#pragma once
// Moving the other applications' windows into the virtual display during a
// session and putting them back afterwards. Every window keeps the first frame
// saved for it; only windows that fitting actually moved are put back.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmere_base/clock.hpp"

namespace quillmere_capture::virtual_display {

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

using WindowId = std::uint32_t;

// What fitting needs of the window system.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Whether windows of other applications may be moved (on X11 always).
  virtual bool trusted() = 0;
  // The other applications' normal windows that are neither minimised nor
  // full screen, with their frames.
  virtual std::vector<std::pair<WindowId, Frame>> windows() = 0;
  virtual std::optional<Frame> frame(WindowId window) = 0;
  virtual void set_size(WindowId window, double width, double height) = 0;
  virtual void set_position(WindowId window, double x, double y) = 0;
  virtual std::optional<Frame> display_bounds(std::uint32_t display) = 0;
};

// The X11 window system (EWMH) on `x_display` (DISPLAY when absent); none when it cannot be opened.
std::shared_ptr<WindowSystem> make_x11_window_system(std::optional<std::string> x_display = std::nullopt);

class WindowFitter {
 public:
  static constexpr double kMenuBarAllowance = 25;
  static constexpr double kTolerance = 1;
  static constexpr int kRestorePasses = 10;
  static constexpr auto kRestoreWait = std::chrono::milliseconds(300);

  WindowFitter(std::shared_ptr<WindowSystem> windows, std::shared_ptr<quillmere_base::Clock> clock);

  // Saves the frame of every window not saved yet; none without permission.
  std::optional<int> save_window_frames();
  // Moves every window not entirely inside the display (less the top allowance)
  // into it; the number moved, or none without permission.
  std::optional<int> fit_windows_to_display(std::uint32_t display);
  // Puts the fitted windows back, up to 10 passes 300 ms apart; the number found
  // back at their saved frame in the last pass. Forgets every saved frame.
  int restore_windows();

 private:
  std::shared_ptr<WindowSystem> windows_;
  std::shared_ptr<quillmere_base::Clock> clock_;
  std::mutex frames_mutex_;
  std::map<WindowId, Frame> saved_;
  std::set<WindowId> fitted_;
};

// The process-wide fitter on the X display of DISPLAY.
std::optional<int> save_window_frames();
std::optional<int> fit_windows_to_display(std::uint32_t display);
int restore_windows();

}  // namespace quillmere_capture::virtual_display
