#pragma once
// The screen-capture backend: one display captured as a stream of BGRA frames
// into the pipeline's frame queue. The capture thread alone drives a backend:
// it starts, stops, resizes, moves and re-filters the stream, and grabs a
// frame when the picture changed (take_changes) or one is wanted anyway (a
// keyframe), waiting in between for the screen to change (wait_until). Like
// the capture service the host was designed for, a screen that does not
// change gives no frames.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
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

  // Whether a viewer watches the stream. Only while one does, the backend
  // follows what changes on the screen (and the X11 backend keeps the
  // windows redirected that a privacy curtain may cover); otherwise the
  // screen costs nothing to watch. It holds across stops and starts; a new
  // backend is not watched.
  virtual void set_watched(bool watched) = 0;
  // Reads what happened since the last call: true when the picture the
  // stream shows may have changed (the screen, the drawn pointer, the
  // display), and after every start, resize or retarget. Only while watched.
  virtual bool take_changes() = 0;
  // Grabs the picture as it is now into the frame queue; false when no frame
  // could be made (it is then wanted again later).
  virtual bool grab() = 0;
  // Sleeps until `deadline`, until something happened on the screen, until
  // `wake_fd` (an eventfd, when not -1) is readable or until `stop` is
  // requested, whichever comes first. A readable `wake_fd` is read empty.
  virtual void wait_until(quillmere_base::Clock::TimePoint deadline, std::stop_token stop, int wake_fd) = 0;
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
