#pragma once
// Capture supervision: the capture thread's owner of the capture backend. Every
// 50 ms it restarts a stream that the system stopped or that left a keyframe
// request waiting for a second (with an exponential back-off), retries a
// missing display every second, applies requested display, size, frame-rate
// and pointer changes, and refreshes the content filter when a viewer connects.
//
// Between those rounds it grabs frames: while a viewer watches, when the
// picture changed, when a keyframe is asked for (a static screen brings no
// frame by itself) and when a viewer's input was applied (so a frame carries
// its latency mark), at most at the stream's frame rate and as soon as the
// change is reported. The frame that shows an input carries its mark: a change
// reported while an input is being applied (the pointer's move arrives before
// the injection returns) waits for the input's note, and an input that
// changed nothing yet waits a little for the change it makes. While no viewer watches it grabs nothing; when one
// watches again, the first frame is a keyframe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "quillmere_base/clock.hpp"
#include "quillmere_capture/pipeline.hpp"
#include "wakeup.hpp"

namespace quillmere_capture::pipeline {

struct SupervisorContext {
  CaptureSettings settings;  // what the first start uses
  std::shared_ptr<FrameQueue> frames;
  StreamResizer resizer;
  std::shared_ptr<std::atomic<bool>> keyframe_request;
  std::shared_ptr<quillmere_base::Clock> clock;
  std::function<void()> wake_displays;
  // Whether a viewer watches the stream; none: always.
  std::shared_ptr<const std::atomic<bool>> watched;
  // The viewer input applied last (its latency mark); none: not looked at.
  std::function<std::optional<InputMark>()> input_mark;
  // Wakes the capture thread's wait (a stop, a change of `watched`, an input
  // applied); none: it sleeps its time. The backend's wait drains it.
  std::shared_ptr<Wakeup> wakeup;
  // Whether a viewer's input is being applied right now (its mark not yet
  // noted); none: never.
  std::function<bool()> input_applying;
};

// The capture size of a target under a pixel cap: both sides scaled by
// sqrt(cap / pixels), truncated, rounded down to even, at least 2.
std::pair<std::uint32_t, std::uint32_t> capped_size(std::uint32_t width, std::uint32_t height,
                                                    std::optional<std::uint32_t> pixel_cap);

class CaptureSupervisor {
 public:
  static constexpr std::chrono::milliseconds kTick{50};
  // While a viewer watches a screen that does not change, the keyframe
  // request and the input mark (plain cells that many threads set) are
  // looked at this often: a keyframe asked for on a static screen comes
  // within it.
  static constexpr std::chrono::milliseconds kLook{10};
  // How long the frame for a viewer's input waits for the change the input
  // makes (a window redrawing after a key press) before it is grabbed anyway
  // to carry the input's mark.
  static constexpr std::chrono::milliseconds kInputEffectWait{10};
  // While an input is being applied, a due frame is looked at again this
  // often until the input's mark is noted (which also wakes the thread).
  static constexpr std::chrono::milliseconds kApplyingLook{1};

  CaptureSupervisor(std::unique_ptr<screen::CaptureBackend> backend, SupervisorContext context);

  // The first start.
  void begin();
  // One round: stall and stop detection with restarts, requested changes, the content filter.
  void tick();
  // Follows the watched flag and grabs a frame when one is due; returns when
  // it should run again (unless the screen changes first).
  quillmere_base::Clock::TimePoint step();
  // Stops and releases the backend.
  void end();
  // begin, then step and tick every 50 ms until `running` clears or a stop is requested, then end.
  void run(const std::atomic<bool>& running, std::stop_token stop);

  // The wait before the next restart may come.
  quillmere_base::Clock::Duration backoff() const;
  screen::CaptureBackend* backend() { return backend_.get(); }

 private:
  void restart(const char* reason, quillmere_base::Clock::TimePoint now);
  void apply_requests();
  void refresh_filter(bool generation_changed, quillmere_base::Clock::TimePoint now);

  std::unique_ptr<screen::CaptureBackend> backend_;
  SupervisorContext ctx_;
  std::optional<DisplayId> current_display_;
  std::uint64_t last_handled_ = 0;
  std::uint64_t filter_generation_ = 0;
  std::uint32_t frameless_restarts_ = 0;
  bool display_missing_ = false;
  std::optional<quillmere_base::Clock::TimePoint> last_restart_;
  bool restarted_before_ = false;
  bool started_once_ = false;
  std::uint64_t frames_at_last_restart_ = 0;
  std::optional<quillmere_base::Clock::TimePoint> keyframe_pending_since_;
  std::optional<quillmere_base::Clock::TimePoint> last_filter_attempt_;
  std::uint8_t filter_retries_ = 0;
  bool watched_ = false;       // as applied to the backend
  bool frame_wanted_ = false;  // a change not yet grabbed
  std::optional<quillmere_base::Clock::TimePoint> last_grab_;
  std::uint64_t last_input_applied_us_ = 0;  // the input mark the last frame carried
  std::optional<quillmere_base::Clock::TimePoint> input_seen_at_;  // when a mark not yet carried was first seen
};

}  // namespace quillmere_capture::pipeline
