#pragma once
// A scriptable capture backend. The test keeps the SimScreen; the backend the
// code under test owns reads the script from it and records every call there.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "quillmere_capture/screen.hpp"

namespace quillmere_capture::sim {

using screen::DisplayId;

struct SimScreen {
  struct Call {
    enum class Op { Start, Stop, Resize, Retarget, Refresh } op;
    std::optional<DisplayId> display;  // the display chosen at that moment
    CaptureSettings settings;          // the settings in effect after the call
    bool operator==(const Call&) const = default;
  };

  // Script (every field under `mutex`).
  std::set<DisplayId> displays{1};
  DisplayId main_display = 1;
  std::deque<CaptureError> start_failures;  // the next starts fail with these
  std::deque<CaptureError> resize_failures;
  std::deque<CaptureError> retarget_failures;
  bool stopped_on_start = false;   // every new stream is stopped by the system at once
  bool refresh_excludes_self = false;

  // Record.
  std::vector<Call> calls;

  // Marks the running stream as stopped by the system.
  void stop_stream();
  // Something changed on the screen: the backend reports it while watched.
  void change();
  // Puts one frame of the running stream's size into its queue.
  void emit_frame();
  std::vector<Call> calls_of(Call::Op op) const;

  mutable std::mutex mutex;
  // The backend's live state, shared so the test can act on the running stream.
  std::shared_ptr<FrameQueue> queue;
  bool streaming = false;
  bool stopped = false;
  bool watched = false;
  bool changed = false;  // since the last take_changes
  int grabs = 0;         // frames grabbed, ever
  CaptureSettings settings;
};

std::unique_ptr<screen::CaptureBackend> make_sim_backend(std::shared_ptr<SimScreen> screen,
                                                         std::shared_ptr<quillmere_base::Clock> clock);

}  // namespace quillmere_capture::sim
