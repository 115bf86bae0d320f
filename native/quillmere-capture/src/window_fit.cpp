/*
 * Moves windows lying outside a display's usable area into it, and later puts them back where they
 * were. Every entry point except restore first needs the WindowSystem to be trusted. saved_ keeps
 * the first frame seen for each window, and fitted_ the windows this fitter moved. Both are
 * guarded by frames_mutex_ and shared across the three calls. save_window_frames can record frames
 * ahead of time. fit_windows_to_display adds to both records. restore_windows reapplies saved
 * frames until the windows settle, then empties both records.
 */
#include "quillmere_capture/window_fit.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere_capture::virtual_display {
namespace {

// True only when each of x, y, width and height differs by at most kTolerance.
bool near(const Frame& a, const Frame& b) {
  return std::abs(a.x - b.x) <= WindowFitter::kTolerance && std::abs(a.y - b.y) <= WindowFitter::kTolerance &&
         std::abs(a.width - b.width) <= WindowFitter::kTolerance &&
         std::abs(a.height - b.height) <= WindowFitter::kTolerance;
}

// Edges touching the area's border still count as inside.
bool inside(const Frame& f, const Frame& area) {
  return f.x >= area.x && f.y >= area.y && f.x + f.width <= area.x + area.width &&
         f.y + f.height <= area.y + area.height;
}

// Keeps a window of this size inside the area on the right and bottom, then
// not before its left and top edge.
double clamp_origin(double origin, double size, double area_min, double area_size) {
  // Worked example, area 0..1000: a 300-wide window at x=900 goes to min(900, 700) = 700. A
  // 1200-wide window gives min(900, -200) = -200, which the max lifts to 0.
  return std::max(std::min(origin, area_min + area_size - size), area_min);
}

}  // namespace

WindowFitter::WindowFitter(std::shared_ptr<WindowSystem> windows, std::shared_ptr<quillmere_base::Clock> clock)
    : windows_(std::move(windows)), clock_(std::move(clock)) {}

std::optional<int> WindowFitter::save_window_frames() {
  // nullopt separates "not allowed" from a count of zero.
  if (!windows_->trusted()) return std::nullopt;
  std::lock_guard lock(frames_mutex_);
  // try_emplace never overwrites, so frames saved earlier survive. The count includes windows
  // recorded by earlier calls.
  for (const auto& [window, frame] : windows_->windows()) saved_.try_emplace(window, frame);
  return static_cast<int>(saved_.size());
}

std::optional<int> WindowFitter::fit_windows_to_display(std::uint32_t display) {
  if (!windows_->trusted()) return std::nullopt;
  auto bounds = windows_->display_bounds(display);
  // An unknown display moves nothing and is not an error.
  if (!bounds) return 0;
  // The usable area leaves out a band of kMenuBarAllowance at the top.
  const Frame area{bounds->x, bounds->y + kMenuBarAllowance, bounds->width, bounds->height - kMenuBarAllowance};
  std::lock_guard lock(frames_mutex_);
  int moved = 0;
  for (const auto& [window, frame] : windows_->windows()) {
    if (inside(frame, area)) continue;
    // The original frame is recorded before any move, so restore has the pre-fit position.
    saved_.try_emplace(window, frame);
    fitted_.insert(window);
    // The window is shrunk only as far as needed to fit the area; smaller sides are kept.
    const double width = std::min(frame.width, area.width), height = std::min(frame.height, area.height);
    const Frame wanted{clamp_origin(frame.x, width, area.x, area.width), clamp_origin(frame.y, height, area.y, area.height),
                       width, height};
    // The size is set before the move, so the origin was clamped for the new size, and set again
    // once the window has moved.
    windows_->set_size(window, wanted.width, wanted.height);
    windows_->set_position(window, wanted.x, wanted.y);
    windows_->set_size(window, wanted.width, wanted.height);
    // A window that keeps a minimum size is placed once more with the size it has.
    if (auto actual = windows_->frame(window); actual && !near(*actual, wanted)) {
      const double x = clamp_origin(actual->x, actual->width, area.x, area.width);
      const double y = clamp_origin(actual->y, actual->height, area.y, area.height);
      windows_->set_size(window, actual->width, actual->height);
      windows_->set_position(window, x, y);
      windows_->set_size(window, actual->width, actual->height);
    }
    // Counted as moved even if the window could not be brought fully inside.
    ++moved;
  }
  return moved;
}

int WindowFitter::restore_windows() {
  std::lock_guard lock(frames_mutex_);
  const std::vector<WindowId> snapshot(fitted_.begin(), fitted_.end());
  int restored = 0;
  int settled_in_a_row = 0;
  // Runs at most kRestorePasses passes. It stops early after two passes in a row in which every
  // window was settled, meaning at its saved frame or gone.
  for (int pass = 0; pass < kRestorePasses && !snapshot.empty(); ++pass) {
    restored = 0;
    std::size_t settled = 0;
    for (auto window : snapshot) {
      // at() relies on fit having recorded a saved frame for every window it put in fitted_.
      const Frame& saved = saved_.at(window);
      auto frame = windows_->frame(window);
      if (!frame) {
        // A vanished window counts as settled but not restored, so it cannot hold up the loop.
        ++settled;  // gone
      } else if (near(*frame, saved)) {
        ++settled;
        ++restored;
      } else {
        windows_->set_size(window, saved.width, saved.height);
        windows_->set_position(window, saved.x, saved.y);
        windows_->set_size(window, saved.width, saved.height);
      }
    }
    // Requiring two settled passes catches a window that moves back after first looking right.
    settled_in_a_row = settled == snapshot.size() ? settled_in_a_row + 1 : 0;
    if (settled_in_a_row == 2) break;
    // There is no wait after the last pass.
    if (pass + 1 < kRestorePasses) clock_->sleep_for(kRestoreWait);
  }
  // Records are dropped even if some windows never settled. The result is the restored count from
  // the final pass only.
  fitted_.clear();
  saved_.clear();
  return restored;
}

}  // namespace quillmere_capture::virtual_display
