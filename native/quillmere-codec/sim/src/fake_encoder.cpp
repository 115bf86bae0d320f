/*
 * Scripted fake of VideoEncoder for tests. fake_encoder_factory hands out FakeEncoders that all
 * share one FakeEncoderScript, and its mutex guards every queue and record, so a test thread can
 * script and read while encoders run on another thread. Each encode records its force flag, then
 * takes the front outcome, or makes a frame when the queue is empty. Each encoder's first frame is
 * a keyframe, so a pipeline that re-creates its encoder sees a keyframe again. The factory counts
 * every attempt but records a config only for the encoders it actually makes.
 */
#include "quillmere_codec/sim/fake_encoder.hpp"

namespace quillmere_codec::sim {
namespace {

class FakeEncoder final : public VideoEncoder {
 public:
  explicit FakeEncoder(std::shared_ptr<FakeEncoderScript> script) : script_(std::move(script)) {}

  quillmere_base::Result<std::optional<h264::EncodedFrame>, CodecError> encode_surface(
      const h264::BgraImage&, std::uint64_t captured_at_us, std::uint64_t, bool force_keyframe) override {
    FakeEncoderScript::Outcome outcome = FakeEncoderScript::Outcome::Frame;
    {
      std::lock_guard lock(script_->mutex);
      // Recorded before the outcome is taken, so forced() has one entry per call, skipped and
      // failed calls included.
      script_->forced_flags.push_back(force_keyframe);
      if (!script_->outcomes.empty()) {
        outcome = script_->outcomes.front();
        script_->outcomes.pop_front();
      }
    }
    // Fail and Skip both return before first_ is cleared, so the first frame this encoder does
    // produce is still a keyframe.
    if (outcome == FakeEncoderScript::Outcome::Fail) return quillmere_base::fail(CodecError::encode("scripted failure"));
    // An engaged result with no frame, the way a real encoder reports a frame it dropped to hold
    // its rate.
    if (outcome == FakeEncoderScript::Outcome::Skip) return std::optional<h264::EncodedFrame>{};
    h264::EncodedFrame frame;
    frame.keyframe = first_ || force_keyframe;
    frame.data = frame.keyframe ? fake_keyframe_bytes() : fake_delta_bytes();
    frame.captured_at_us = captured_at_us;
    first_ = false;
    return std::optional<h264::EncodedFrame>{std::move(frame)};
  }

  quillmere_base::Result<void, CodecError> set_bitrate(std::uint32_t bps) override {
    std::lock_guard lock(script_->mutex);
    script_->bitrate_calls.push_back(bps);
    return {};
  }

  bool low_latency() const override { return true; }

 private:
  std::shared_ptr<FakeEncoderScript> script_;
  bool first_ = true;
};

}  // namespace

void FakeEncoderScript::push_outcome(Outcome outcome) {
  std::lock_guard lock(mutex);
  outcomes.push_back(outcome);
}

void FakeEncoderScript::fail_next_creation(int count) {
  std::lock_guard lock(mutex);
  failing_creations += count;
}

// Each reader returns a copy taken under the lock, so the test holds a snapshot that later encodes
// cannot change.
std::vector<EncoderConfig> FakeEncoderScript::created() const {
  std::lock_guard lock(mutex);
  return created_configs;
}

std::vector<bool> FakeEncoderScript::forced() const {
  std::lock_guard lock(mutex);
  return forced_flags;
}

std::vector<std::uint32_t> FakeEncoderScript::bitrates() const {
  std::lock_guard lock(mutex);
  return bitrate_calls;
}

int FakeEncoderScript::creation_attempts() const {
  std::lock_guard lock(mutex);
  return attempts;
}

EncoderFactory fake_encoder_factory(std::shared_ptr<FakeEncoderScript> script) {
  // The lambda holds its own shared_ptr and each encoder gets another, so the script lives as long
  // as any of them.
  return [script](const EncoderConfig& config) -> quillmere_base::Result<std::unique_ptr<VideoEncoder>, CodecError> {
    std::lock_guard lock(script->mutex);
    ++script->attempts;
    // A scripted failure still counts as an attempt and uses up one of the failing creations.
    if (script->failing_creations > 0) {
      --script->failing_creations;
      return quillmere_base::fail(CodecError::init("scripted creation failure"));
    }
    script->created_configs.push_back(config);
    return std::unique_ptr<VideoEncoder>(std::make_unique<FakeEncoder>(script));
  };
}

// Access units as the encoder gives them: each NAL unit behind its 4-byte length.
std::vector<std::uint8_t> fake_keyframe_bytes() {
  return {
      0, 0, 0, 4, 0x67, 0x42, 0xc0, 0x1f,  // sequence parameter set
      0, 0, 0, 4, 0x68, 0xce, 0x3c, 0x80,  // picture parameter set
      0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00,  // IDR slice
  };
}

std::vector<std::uint8_t> fake_delta_bytes() {
  return {0, 0, 0, 4, 0x41, 0x9a, 0x02, 0x00};  // non-IDR slice
}

}  // namespace quillmere_codec::sim
