#pragma once
// The encode thread: takes the newest captured frame, keeps an encoder sized
// to it and to the caps, follows the rate, and offers each access unit to the
// consumer without ever blocking on it.
#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include "quillmere_base/channel.hpp"
#include "quillmere_base/clock.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_capture/pipeline.hpp"

namespace quillmere_capture::pipeline {

struct EncodeContext {
  std::shared_ptr<FrameQueue> frames;
  quillmere_base::Sender<EncodedFrame> output;
  EncoderConfig config;  // the size the first encoder is made with
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> keyframe_request;
  StreamResizer resizer;
  quillmere_codec::h264::EncoderFactory make_encoder;
  std::shared_ptr<quillmere_base::Clock> clock;
};

// The encoder settings for a picture size from the current target and caps:
// frame rate and bitrate lowered to their caps, and a keyframe at least every
// ten seconds' worth of frames.
EncoderConfig encoder_settings(const StreamResizer& resizer, std::uint32_t width, std::uint32_t height);

class EncodeLoop {
 public:
  // How often a failed encoder re-creation is tried again, and how often it may warn.
  static constexpr std::chrono::seconds kRecreateRetry{1};
  static constexpr std::chrono::seconds kRecreateWarnEvery{10};

  explicit EncodeLoop(EncodeContext context);
  // Creates the first encoder; on failure clears the running flag.
  bool begin();
  void handle(CapturedFrame frame);
  // begin, then encode until the running flag clears or a stop is requested.
  void run(std::stop_token stop);

 private:
  struct Caps {
    std::optional<std::uint32_t> bitrate;
    std::optional<std::uint32_t> fps;
    bool operator==(const Caps&) const = default;
  };
  Caps current_caps() const;
  void adopt(std::unique_ptr<quillmere_codec::h264::VideoEncoder> encoder, const EncoderConfig& settings);
  void maybe_recreate(const CapturedFrame& frame);

  EncodeContext ctx_;
  std::unique_ptr<quillmere_codec::h264::VideoEncoder> encoder_;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint32_t target_bitrate_ = 0;
  std::uint32_t applied_bitrate_ = 0;
  Caps caps_;
  std::uint64_t frame_index_ = 0;
  std::optional<quillmere_base::Clock::TimePoint> recreate_failed_at_;
  quillmere_base::log::RateLimit recreate_warnings_{kRecreateWarnEvery};
};

}  // namespace quillmere_capture::pipeline
