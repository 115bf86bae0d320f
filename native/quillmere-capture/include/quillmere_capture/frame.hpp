#pragma once
// What the capture side hands to the encoder: BGRA surfaces in a small queue
// that always keeps the newest frames.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "quillmere_codec/h264.hpp"
#include "quillmere_protocol/latency.hpp"

namespace quillmere_capture {

struct CaptureSettings {
  double fps = 30.0;
  std::uint32_t width = 1920;   // the picture size the stream delivers
  std::uint32_t height = 1080;
  bool shows_cursor = true;     // the pointer is drawn into the frames
  bool captures_audio = true;   // the stream also delivers system audio
  bool operator==(const CaptureSettings&) const = default;
};

// Pixels of one captured frame, 32-bit BGRA (the fourth byte is undefined).
// On X11 a surface is a shared-memory segment the server wrote into; the
// backend reuses it once no frame refers to it any more.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual const std::uint8_t* pixels() const = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::uint32_t stride() const = 0;  // bytes per row

  quillmere_codec::h264::BgraImage image() const { return {pixels(), width(), height(), stride()}; }
};

// A surface in ordinary memory (simulated backend, tests, benchmarks).
class MemorySurface final : public Surface {
 public:
  MemorySurface(std::uint32_t width, std::uint32_t height);
  const std::uint8_t* pixels() const override { return data_.get(); }
  std::uint8_t* mutable_pixels() { return data_.get(); }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  std::uint32_t stride() const override { return width_ * 4; }

 private:
  std::uint32_t width_, height_;
  std::unique_ptr<std::uint8_t[]> data_;
};

using InputMark = quillmere_protocol::latency::InputMark;

// A frame carries the viewer's last input mark when that input was applied no
// longer ago than this.
inline constexpr std::uint64_t kInputMarkMaxAgeUs = 500'000;

struct CapturedFrame {
  std::optional<InputMark> input_mark;  // the recent viewer input at capture time
  std::uint64_t captured_at_us = 0;     // latency clock when the frame arrived
  std::shared_ptr<const Surface> surface;
  // The picture size the stream is configured for. The surface holds the
  // display's own pixels; the encoder scales them to this size while it
  // converts them, so the frame is touched once.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Frames put into any frame queue since the process started; the capture
// supervision tells frameless restarts by it.
std::uint64_t frames_delivered();

// Raised when a viewer connects; the capture thread then rebuilds the content
// filter so that the host's own windows stay out of the picture.
void notify_viewer_connected();
std::uint64_t content_filter_refresh_gen();

// A bounded queue between the capture side and the encode thread. When it is
// full a push removes the oldest frame, never the new one, so the consumer
// always finds the most recent picture.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity);
  void push(CapturedFrame frame);
  // The newest frame, releasing every older one; `skipped` counts those.
  std::optional<CapturedFrame> take_newest(std::size_t* skipped = nullptr);
  // As take_newest, waiting up to `timeout` for a frame to arrive or a stop to be requested.
  std::optional<CapturedFrame> wait_newest(std::chrono::nanoseconds timeout, std::stop_token stop,
                                           std::size_t* skipped = nullptr);
  // Releases every queued frame but the newest, which the consumer would skip
  // anyway, so that a producer short of buffers can reuse theirs; how many.
  std::size_t drop_superseded();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<CapturedFrame> take_locked(std::size_t* skipped);
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any arrived_;
  std::deque<CapturedFrame> frames_;
};

}  // namespace quillmere_capture
