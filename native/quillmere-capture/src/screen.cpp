/*
 * Turns capture errors into readable messages, allocates zero-filled surfaces of four bytes per
 * pixel, and keeps two process-wide relaxed counters. FrameQueue is bounded and keeps the newest
 * frames: producers push, and a consumer takes only the newest frame, either at once or after
 * waiting, and learns how many it skipped.
 */
#include "quillmere_capture/error.hpp"
#include "quillmere_capture/frame.hpp"
#include "quillmere_capture/screen.hpp"

#include <fmt/format.h>

#include <iterator>

namespace quillmere_capture {
namespace {
// Counts every push, including frames later dropped or skipped; the supervisor compares it across
// restarts to spot a stream that delivered nothing.
std::atomic<std::uint64_t> g_frames_delivered{0};
// Bumped when a viewer connects; a new value makes the supervisor refresh the content filter.
std::atomic<std::uint64_t> g_content_filter_refresh{0};
}  // namespace

std::string CaptureError::to_string() const {
  switch (kind) {
    case Kind::Unsupported: return "screen capture is not implemented on this platform";
    case Kind::PermissionDenied:
      return "Screen Recording permission denied. Open System Settings → Privacy & Security → Screen "
             "Recording, enable Quillmere (or your terminal/IDE for dev builds), then restart the app.";
    case Kind::NoDisplay: return "no capture display found";
    case Kind::Start: return fmt::format("capture start failed: {}", detail);
    case Kind::Stop: return fmt::format("capture stop failed: {}", detail);
    case Kind::Stream: return fmt::format("capture stream error: {}", detail);
    case Kind::VirtualDisplay: return fmt::format("virtual display: {}", detail);
  }
  return {};
}

MemorySurface::MemorySurface(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), data_(new std::uint8_t[std::size_t{width} * height * 4]()) {}

std::uint64_t frames_delivered() { return g_frames_delivered.load(std::memory_order_relaxed); }
void notify_viewer_connected() { g_content_filter_refresh.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t content_filter_refresh_gen() { return g_content_filter_refresh.load(std::memory_order_relaxed); }

// A capacity of 0 is raised to 1, so a pushed frame always has room.
FrameQueue::FrameQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void FrameQueue::push(CapturedFrame frame) {
  CapturedFrame dropped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    // When full, the oldest frame goes: with capacity 2 holding A,B, pushing C leaves B,C.
    if (frames_.size() >= capacity_) {
      dropped = std::move(frames_.front());
      frames_.pop_front();
    }
    frames_.push_back(std::move(frame));
  }
  g_frames_delivered.fetch_add(1, std::memory_order_relaxed);
  arrived_.notify_one();
}

// The caller holds mutex_. With A,B,C queued it returns C, sets skipped to 2 and empties the
// queue; an empty queue gives none and 0 skipped.
std::optional<CapturedFrame> FrameQueue::take_locked(std::size_t* skipped) {
  if (skipped) *skipped = 0;
  if (frames_.empty()) return std::nullopt;
  if (skipped) *skipped = frames_.size() - 1;
  CapturedFrame newest = std::move(frames_.back());
  frames_.clear();
  return newest;
}

std::optional<CapturedFrame> FrameQueue::take_newest(std::size_t* skipped) {
  std::lock_guard lock(mutex_);
  return take_locked(skipped);
}

std::optional<CapturedFrame> FrameQueue::wait_newest(std::chrono::nanoseconds timeout, std::stop_token stop,
                                                     std::size_t* skipped) {
  std::unique_lock lock(mutex_);
  // Wakes on an arrival, the timeout or a stop request; take_locked then gives none if the queue
  // is still empty.
  arrived_.wait_for(lock, stop, timeout, [&] { return !frames_.empty(); });
  return take_locked(skipped);
}

// Keeps only the newest frame and returns how many were dropped; with fewer than two queued it
// drops nothing.
std::size_t FrameQueue::drop_superseded() {
  std::deque<CapturedFrame> dropped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    if (frames_.size() < 2) return 0;
    dropped.assign(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end() - 1));
    frames_.erase(frames_.begin(), frames_.end() - 1);
  }
  return dropped.size();
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

}  // namespace quillmere_capture
