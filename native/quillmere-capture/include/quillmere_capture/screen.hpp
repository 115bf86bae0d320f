#pragma once
// The screen-capture backend: one display captured as a stream of BGRA frames
// into the pipeline's frame queue. The capture thread alone drives a backend:
// it starts, stops, resizes, moves and re-filters the stream, and calls pump()
// so the backend can deliver the frames that are due.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quillmere_base/clock.hpp"
#include "quillmere_base/result.hpp"
#include "quillmere_capture/error.hpp"
#include "quillmere_capture/frame.hpp"

namespace quillmere_capture::screen {

using quillmere_base::Result;
using DisplayId = std::uint32_t;

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // Starts a stream with these settings on the chosen display (none: the main display).
  virtual Result<void, CaptureError> start(const CaptureSettings& settings,
                                           std::shared_ptr<FrameQueue> frames) = 0;
  virtual Result<void, CaptureError> stop() = 0;
  virtual Result<void, CaptureError> check_permission() = 0;
  // Changes the picture size of the running stream, keeping the other settings.
  virtual Result<void, CaptureError> resize(std::uint32_t width, std::uint32_t height) = 0;
  // Moves the running stream to a display (none: the main display), waiting
  // up to 30 × 100 ms for it to appear, then resizes.
  virtual Result<void, CaptureError> retarget(std::optional<DisplayId> display, std::uint32_t width,
                                              std::uint32_t height) = 0;
  // Rebuilds what keeps the host's own windows out of the frames; true when
  // they are excluded now.
  virtual Result<bool, CaptureError> refresh_content_filter() = 0;
  // True when there is no stream or the system stopped it.
  virtual bool is_stopped() const = 0;

  // The settings the running stream was last configured with. The capture
  // thread writes the wanted frame rate and pointer setting here before a
  // resize or retarget, so both take effect.
  virtual CaptureSettings& settings() = 0;
  // The display chosen for the next start (none: the main display).
  virtual void set_display(std::optional<DisplayId> display) = 0;
  virtual bool excluded_self() const = 0;

  // Delivers the frames that are due at `now`; returns when the next one is.
  virtual quillmere_base::Clock::TimePoint pump(quillmere_base::Clock::TimePoint now) = 0;
};

// The X11 backend: MIT-SHM grabs of a RandR output of `x_display` (none: $DISPLAY).
// Display ids are RandR output ids; the main display is the primary output.
std::unique_ptr<CaptureBackend> make_x11_backend(std::optional<std::string> x_display,
                                                 std::shared_ptr<quillmere_base::Clock> clock);

// The main display's size in pixels, or none when the X display cannot be opened.
std::optional<std::pair<std::uint32_t, std::uint32_t>> main_display_size(
    std::optional<std::string> x_display = std::nullopt);

// Screen capture needs no permission on X11: granted when the display opens.
bool preflight_screen_capture_access(std::optional<std::string> x_display = std::nullopt);
Result<void, CaptureError> check_screen_recording_permission(std::optional<std::string> x_display = std::nullopt);

}  // namespace quillmere_capture::screen
