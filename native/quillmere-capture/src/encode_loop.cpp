#include "encode_loop.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere_capture::pipeline {
namespace {

const quillmere_base::log::Logger log{"quillmere_capture::pipeline"};

// Frames come only when the screen changes: the thread sleeps on the frame
// queue, which wakes it at once for a frame or a stop; it looks at the running
// flag at least this often.
constexpr auto kIdleWait = std::chrono::milliseconds(50);

}  // namespace

EncoderConfig encoder_settings(const StreamResizer& resizer, std::uint32_t width, std::uint32_t height) {
  const EncoderConfig target = resizer.target();
  EncoderConfig settings;
  settings.fps = resizer.effective_fps(target.fps);
  settings.bitrate = resizer.bitrate_ceiling().first;
  const double ten_seconds = std::clamp(std::floor(10.0 * settings.fps), 0.0, 4294967295.0);
  settings.keyframe_interval = std::max(target.keyframe_interval, static_cast<std::uint32_t>(ten_seconds));
  settings.width = width;
  settings.height = height;
  return settings;
}

EncodeLoop::EncodeLoop(EncodeContext context) : ctx_(std::move(context)) {}

EncodeLoop::Caps EncodeLoop::current_caps() const { return {ctx_.resizer.bitrate_cap(), ctx_.resizer.fps_cap()}; }

void EncodeLoop::adopt(std::unique_ptr<quillmere_codec::h264::VideoEncoder> encoder, const EncoderConfig& settings) {
  encoder_ = std::move(encoder);
  width_ = settings.width;
  height_ = settings.height;
  target_bitrate_ = settings.bitrate;
  applied_bitrate_ = settings.bitrate;
  caps_ = current_caps();
}

bool EncodeLoop::begin() {
  const EncoderConfig settings = encoder_settings(ctx_.resizer, ctx_.config.width, ctx_.config.height);
  auto made = ctx_.make_encoder(settings);
  if (!made) {
    log.error("H264 encoder init failed: {}", made.error().to_string());
    ctx_.running->store(false);
    return false;
  }
  log.info("H264 encoder: {} rate control", (*made)->low_latency() ? "low-latency" : "standard");
  adopt(std::move(*made), settings);
  return true;
}

void EncodeLoop::maybe_recreate(const CapturedFrame& frame) {
  if (frame.width == width_ && frame.height == height_ && current_caps() == caps_) return;
  const auto now = ctx_.clock->now();
  // After a failure the old encoder carries on (it scales to its own size)
  // and a new one is tried at most once a second.
  if (recreate_failed_at_ && now - *recreate_failed_at_ < kRecreateRetry) return;
  const EncoderConfig settings = encoder_settings(ctx_.resizer, frame.width, frame.height);
  auto made = ctx_.make_encoder(settings);
  if (!made) {
    recreate_failed_at_ = now;
    if (recreate_warnings_.allow(now)) {
      log.warn("encoder resize to {}x{} failed: {}", frame.width, frame.height, made.error().to_string());
    }
    return;
  }
  recreate_failed_at_.reset();
  log.info("encoder resized to {}x{} @ {} fps / {} kbps", settings.width, settings.height, settings.fps,
           settings.bitrate / 1000);
  adopt(std::move(*made), settings);
}

void EncodeLoop::handle(CapturedFrame frame) {
  maybe_recreate(frame);

  std::uint32_t effective = target_bitrate_;
  if (auto rate = ctx_.resizer.rate(); rate && *rate < effective) effective = *rate;
  if (effective != applied_bitrate_) {
    applied_bitrate_ = effective;  // a failed value is not retried until the rate changes again
    if (auto set = encoder_->set_bitrate(effective); !set) {
      log.warn("encoder bitrate {} bps: {}", effective, set.error().to_string());
    }
  }

  const bool force_keyframe = ctx_.keyframe_request->exchange(false);
  auto encoded = encoder_->encode_surface(frame.surface->image(), frame.captured_at_us, frame_index_, force_keyframe);
  if (!encoded) {
    log.warn("encode failed: {}", encoded.error().to_string());
    if (force_keyframe) ctx_.keyframe_request->store(true);  // the keyframe is still owed
  } else if (!*encoded) {
    if (force_keyframe) ctx_.keyframe_request->store(true);
    log.trace("encoder skipped a frame to hold its bitrate");
  } else {
    EncodedFrame out = std::move(**encoded);
    out.input_mark = frame.input_mark;
    if (!ctx_.output.try_send(std::move(out))) {
      // The consumer resumes on a keyframe.
      ctx_.keyframe_request->store(true);
      log.trace("encoded frame dropped (consumer backlog)");
    }
  }
  frame.surface.reset();
  ++frame_index_;
}

void EncodeLoop::run(std::stop_token stop) {
  if (!begin()) return;
  while (ctx_.running->load() && !stop.stop_requested()) {
    std::size_t skipped = 0;
    auto frame = ctx_.frames->wait_newest(kIdleWait, stop, &skipped);
    if (!frame) continue;
    if (skipped) log.trace("encoder behind capture: skipped {} older frame(s)", skipped);
    handle(std::move(*frame));
  }
  encoder_.reset();
}

}  // namespace quillmere_capture::pipeline
