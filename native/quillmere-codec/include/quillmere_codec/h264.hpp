#pragma once
// H.264 encoding of captured screen pictures. One access unit per picture, in
// length-prefixed form (every NAL unit preceded by its 4-byte big-endian
// length), with the sequence and picture parameter sets in front of each
// keyframe. The RTP packetiser takes start-code form: to_annex_b is the one
// conversion between the two.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillmere_base/result.hpp"
#include "quillmere_codec/profile.hpp"
#include "quillmere_protocol/latency.hpp"

namespace quillmere_codec::h264 {

using profile::EncoderConfig;
using quillmere_base::Result;

struct CodecError {
  enum class Kind { Unsupported, Init, Encode };
  Kind kind = Kind::Encode;
  std::string detail;

  static CodecError unsupported() { return {Kind::Unsupported, {}}; }
  static CodecError init(std::string text) { return {Kind::Init, std::move(text)}; }
  static CodecError encode(std::string text) { return {Kind::Encode, std::move(text)}; }
  std::string to_string() const;
  bool operator==(const CodecError&) const = default;
};

// A 32-bit BGRA picture in memory (the fourth byte is ignored).
struct BgraImage {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per row
};

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // one access unit, length-prefixed
  bool keyframe = false;           // holds an IDR slice or a sequence parameter set
  std::uint64_t captured_at_us = 0;
  std::optional<quillmere_protocol::latency::InputMark> input_mark;  // filled in by the encode thread
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Encodes one picture, scaled to the encoder's size when it differs. Nothing
  // when the encoder dropped the frame to hold its bitrate.
  virtual Result<std::optional<EncodedFrame>, CodecError> encode_surface(const BgraImage& image,
                                                                         std::uint64_t captured_at_us,
                                                                         std::uint64_t frame_index,
                                                                         bool force_keyframe) = 0;
  virtual Result<void, CodecError> set_bitrate(std::uint32_t bits_per_second) = 0;
  // Whether low-latency rate control is in use.
  virtual bool low_latency() const = 0;
};

// Makes an encoder for a configuration; the pipeline re-creates its encoder
// through one of these whenever the picture size or a cap changes.
using EncoderFactory =
    std::function<Result<std::unique_ptr<VideoEncoder>, CodecError>(const EncoderConfig& config)>;

// The x264 factory (X264Encoder::create).
EncoderFactory x264_factory();

// x264: ultrafast preset, zero-latency tuning, no B-frames. Low-latency rate
// control keeps each frame close to the average rate (a VBV of a quarter
// second); standard rate control allows 1.5 times the rate over any second.
class X264Encoder final : public VideoEncoder {
 public:
  // Low latency unless QUILLMERE_LOW_LATENCY_ENCODER is exactly "0".
  static Result<std::unique_ptr<X264Encoder>, CodecError> create(const EncoderConfig& config);
  // Falls back once to standard rate control when a low-latency encoder cannot be made.
  static Result<std::unique_ptr<X264Encoder>, CodecError> with_rate_control(const EncoderConfig& config,
                                                                             bool low_latency);
  ~X264Encoder() override;

  Result<std::optional<EncodedFrame>, CodecError> encode_surface(const BgraImage& image, std::uint64_t captured_at_us,
                                                                 std::uint64_t frame_index,
                                                                 bool force_keyframe) override;
  Result<void, CodecError> set_bitrate(std::uint32_t bits_per_second) override;
  bool low_latency() const override;
  std::int32_t timescale() const;

 private:
  struct Session;
  explicit X264Encoder(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

// Frames per second as the encoder's integer time base: rounded half away
// from zero, a rate that is not a number gives 0, anything below 2 gives 1.
std::int32_t timescale_for(double fps);

// The VBV of a standard-rate-control encoder: (max kbit/s, buffer kbit).
std::pair<std::uint32_t, std::uint32_t> standard_vbv_kbit(std::uint32_t bits_per_second);

// An encoded access unit in start-code form: every NAL unit after 00 00 00 01.
// Nothing when the bytes are not whole length-prefixed units (a zero length,
// a length past the end, or bytes left over), so a broken unit is never sent
// as if it were already in start-code form.
std::optional<std::vector<std::uint8_t>> to_annex_b(std::span<const std::uint8_t> length_prefixed);

// True when the bytes (length-prefixed, else start-code form) hold an IDR
// slice or a sequence parameter set.
bool is_h264_keyframe(std::span<const std::uint8_t> bytes);

}  // namespace quillmere_codec::h264
