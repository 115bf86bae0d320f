#pragma once
// A scriptable stand-in for the H.264 encoder: each encode takes the next
// scripted outcome (a frame, a skip or a failure) and records what it was
// asked. The first frame of every encoder and every forced frame are keyframes.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillmere_codec/h264.hpp"

namespace quillmere_codec::sim {

using h264::CodecError;
using h264::EncoderConfig;
using h264::VideoEncoder;

struct FakeEncoderScript {
  enum class Outcome { Frame, Skip, Fail };

  // What the test scripts; empty queues mean "frame" and "created".
  void push_outcome(Outcome outcome);
  void fail_next_creation(int count = 1);

  // What the encoders saw.
  std::vector<EncoderConfig> created() const;
  std::vector<bool> forced() const;           // the force-keyframe argument of every encode
  std::vector<std::uint32_t> bitrates() const;  // every set_bitrate
  int creation_attempts() const;

  mutable std::mutex mutex;
  std::deque<Outcome> outcomes;
  int failing_creations = 0;
  int attempts = 0;
  std::vector<EncoderConfig> created_configs;
  std::vector<bool> forced_flags;
  std::vector<std::uint32_t> bitrate_calls;
};

using h264::EncoderFactory;

EncoderFactory fake_encoder_factory(std::shared_ptr<FakeEncoderScript> script);

// Length-prefixed units as a real encoder writes them.
std::vector<std::uint8_t> fake_keyframe_bytes();
std::vector<std::uint8_t> fake_delta_bytes();

}  // namespace quillmere_codec::sim
