/*
 * A bounded, mutex-guarded FIFO carries captured audio frames from a producer to a consumer. The
 * helpers below turn float samples into 16-bit little-endian stereo PCM bytes. push keeps the
 * newest frames by dropping the oldest once capacity is reached, and wakes one waiting reader.
 * try_pop never blocks. pop_for waits until a frame arrives, the timeout passes or a stop is
 * requested. Interleaved input with a channel count other than 2 is written as mono duplicated to
 * both sides, and planar input is paired frame by frame.
 */
#include "quillmere_capture/system_audio.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere_capture::system_audio {

// A requested capacity of 0 becomes 1, so push can always store the frame it was given.
AudioQueue::AudioQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool AudioQueue::push(CapturedAudioFrame frame) {
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    // When full, the oldest frame is discarded rather than the new one. The true return tells the
    // caller that a frame was lost.
    if (blocks_.size() >= capacity_) {
      blocks_.pop_front();
      dropped = true;
    }
    blocks_.push_back(std::move(frame));
  }
  // Notified after the lock is released, so the woken reader does not at once block on the mutex.
  readable_.notify_one();
  return dropped;
}

std::optional<CapturedAudioFrame> AudioQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (blocks_.empty()) return std::nullopt;
  auto frame = std::move(blocks_.front());
  blocks_.pop_front();
  return frame;
}

std::optional<CapturedAudioFrame> AudioQueue::pop_for(std::chrono::nanoseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Returns the predicate's value: false only when the queue is still empty at timeout or stop. A
  // frame already queued when a stop arrives is still returned.
  if (!readable_.wait_for(lock, stop, timeout, [&] { return !blocks_.empty(); })) return std::nullopt;
  auto frame = std::move(blocks_.front());
  blocks_.pop_front();
  return frame;
}

std::size_t AudioQueue::size() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

std::int16_t float_to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  // Worked example: 0.5 becomes 16383.5, which truncates to 16383. -1.0 maps to -32767, so -32768
  // is never produced.
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));  // truncates toward zero
}

namespace {

void put(std::vector<std::uint8_t>& out, std::int16_t sample) {
  // Writes the low byte first, so the output is little-endian on any host. For example, -1 becomes
  // 0xffff, which is written as ff ff.
  const auto bits = static_cast<std::uint16_t>(sample);
  out.push_back(static_cast<std::uint8_t>(bits & 0xff));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
}

}  // namespace

std::vector<std::uint8_t> interleaved_float_to_pcm16(std::span<const float> samples, unsigned channels) {
  std::vector<std::uint8_t> out;
  // Two channels are copied sample for sample at 2 bytes each. Any other count is treated as mono,
  // and each sample is written twice (left, right), giving 4 bytes per input sample.
  if (channels == 2) {
    out.reserve(samples.size() * 2);
    for (float s : samples) put(out, float_to_pcm16(s));
  } else {
    out.reserve(samples.size() * 4);
    for (float s : samples) {
      const auto v = float_to_pcm16(s);
      put(out, v);
      put(out, v);
    }
  }
  return out;
}

std::vector<std::uint8_t> planar_float_to_pcm16(std::span<const float> left, std::span<const float> right) {
  // If the channels differ in length, the extra samples of the longer one are dropped.
  const std::size_t frames = std::min(left.size(), right.size());
  std::vector<std::uint8_t> out;
  out.reserve(frames * 4);
  for (std::size_t i = 0; i < frames; ++i) {
    put(out, float_to_pcm16(left[i]));
    put(out, float_to_pcm16(right[i]));
  }
  return out;
}

}  // namespace quillmere_capture::system_audio
