// H.264 with x264. Pictures arrive as BGRA at the display's size; the
// converter (libyuv) turns them into the encoder's I420 picture, scaling them
// when the stream is smaller than the display.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <thread>

extern "C" {
#include <x264.h>
}

#include "quillmere_base/env.hpp"
#include "quillmere_base/log.hpp"
#include "platform/linux/i420_converter.hpp"
#include "quillmere_codec/h264.hpp"

namespace quillmere_codec::h264 {
namespace {

using quillmere_base::fail;

const quillmere_base::log::Logger log{"quillmere_codec::h264::x264"};

// Low-latency rate control: no frame may use more than a quarter second of the link.
constexpr std::uint32_t kLowLatencyBufferDivisor = 4;
// Caps both x264's threads and the converter's; a session uses the smaller of this cap and the
// machine's reported core count.
constexpr int kMaxThreads = 4;

// Average-bitrate mode with a VBV cap. For example, 5,000,000 bit/s gives 5000 kbit: low latency
// caps the rate at 5000 kbit/s with a 1250 kbit buffer, and standard mode sets 7500 and 7500.
// Rates under 1000 bit/s are raised to 1 kbit, so x264 never gets a zero rate.
void set_rate(x264_param_t& p, std::uint32_t bits_per_second, bool low_latency) {
  const auto kbit = static_cast<int>(std::max<std::uint32_t>(bits_per_second / 1000, 1));
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbit;
  if (low_latency) {
    p.rc.i_vbv_max_bitrate = kbit;
    // The floor of 1 keeps the buffer nonzero when kbit is below 4.
    p.rc.i_vbv_buffer_size = std::max(kbit / static_cast<int>(kLowLatencyBufferDivisor), 1);
  } else {
    const auto [max_kbit, buffer_kbit] = standard_vbv_kbit(bits_per_second);
    p.rc.i_vbv_max_bitrate = static_cast<int>(std::max<std::uint32_t>(max_kbit, 1));
    p.rc.i_vbv_buffer_size = static_cast<int>(std::max<std::uint32_t>(buffer_kbit, 1));
  }
}

}  // namespace

// Owns the x264 handle, its input picture and the converter. The open lambda fills it, and config
// holds the size that encode_surface converts into.
struct X264Encoder::Session {
  explicit Session(unsigned threads) : converter(threads) {}

  x264_t* encoder = nullptr;
  x264_picture_t picture{};
  bool picture_allocated = false;
  I420Converter converter;
  x264_param_t params{};
  EncoderConfig config;
  std::int32_t timescale = 1;
  bool low_latency = true;

  // This also runs on every failure path of open, and the flag makes sure only an allocated
  // picture is cleaned. The converter member is destroyed after this body.
  ~Session() {
    if (encoder) x264_encoder_close(encoder);
    if (picture_allocated) x264_picture_clean(&picture);
  }
};

X264Encoder::X264Encoder(std::unique_ptr<Session> session) : session_(std::move(session)) {}
X264Encoder::~X264Encoder() = default;

Result<std::unique_ptr<X264Encoder>, CodecError> X264Encoder::create(const EncoderConfig& config) {
  return with_rate_control(config, quillmere_base::env::switch_on("QUILLMERE_LOW_LATENCY_ENCODER"));
}

Result<std::unique_ptr<X264Encoder>, CodecError> X264Encoder::with_rate_control(const EncoderConfig& config,
                                                                                bool low_latency) {
  // Builds a whole session for one rate-control mode. Each failure returns early, and the
  // unique_ptr frees whatever has been made so far.
  auto open = [](const EncoderConfig& cfg, bool ll) -> Result<std::unique_ptr<X264Encoder>, CodecError> {
    const char* suffix = ll ? " (low latency)" : "";
    // The conversion uses as many threads as x264: they take turns within a frame.
    const int threads = std::min<int>(kMaxThreads, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    auto s = std::make_unique<Session>(static_cast<unsigned>(threads));
    s->config = cfg;
    s->timescale = timescale_for(cfg.fps);
    s->low_latency = ll;
    x264_param_t& p = s->params;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) {
      return fail(CodecError::init(fmt::format("x264_param_default_preset{}: {}", suffix, "ultrafast/zerolatency")));
    }
    // I420 chroma covers 2×2 blocks, so odd sizes and sizes under 2 are refused before x264 is
    // opened.
    if (cfg.width < 2 || cfg.height < 2 || cfg.width % 2 || cfg.height % 2) {
      return fail(CodecError::init(fmt::format("x264_encoder_open{}: invalid size {}x{}", suffix, cfg.width, cfg.height)));
    }
    p.i_width = static_cast<int>(cfg.width);
    p.i_height = static_cast<int>(cfg.height);
    p.i_csp = X264_CSP_I420;
    p.i_threads = threads;
    // A constant frame rate whose time base ticks once per frame, so the frame index passed as pts
    // moves one tick per picture.
    p.i_fps_num = static_cast<std::uint32_t>(s->timescale);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = static_cast<std::uint32_t>(s->timescale);
    p.b_vfr_input = 0;
    p.i_bframe = 0;
    // A keyframe_interval of 0 becomes 1.
    p.i_keyint_max = static_cast<int>(std::max<std::uint32_t>(cfg.keyframe_interval, 1));
    p.b_repeat_headers = 1;  // parameter sets in front of every keyframe
    p.b_annexb = 0;          // 4-byte big-endian lengths instead of start codes
    p.i_log_level = X264_LOG_NONE;
    set_rate(p, cfg.bitrate, ll);
    // Applied after the other settings, so x264 can adjust any of them that the baseline profile
    // does not allow.
    if (x264_param_apply_profile(&p, "baseline") < 0) {
      return fail(CodecError::init(fmt::format("x264_param_apply_profile{}: baseline", suffix)));
    }
    s->encoder = x264_encoder_open(&p);
    if (!s->encoder) return fail(CodecError::init(fmt::format("x264_encoder_open{}: failed", suffix)));
    if (x264_picture_alloc(&s->picture, X264_CSP_I420, p.i_width, p.i_height) < 0) {
      return fail(CodecError::init(fmt::format("x264_picture_alloc{}: out of memory", suffix)));
    }
    s->picture_allocated = true;
    return std::unique_ptr<X264Encoder>(new X264Encoder(std::move(s)));
  };
  auto made = open(config, low_latency);
  // A success, or a failure already in standard mode, is final. Only a low-latency failure is
  // retried, and only once, with standard rate control.
  if (made || !low_latency) return made;
  log.warn("{}; using standard rate control", made.error().to_string());
  return open(config, false);
}

// Starts from the encoder's live parameters, so only the rate fields change, and they keep the
// rate-control mode the session was opened with. config.bitrate is updated only after x264 accepts
// the change.
Result<void, CodecError> X264Encoder::set_bitrate(std::uint32_t bits_per_second) {
  Session& s = *session_;
  x264_param_t p;
  x264_encoder_parameters(s.encoder, &p);
  set_rate(p, bits_per_second, s.low_latency);
  if (x264_encoder_reconfig(s.encoder, &p) < 0) {
    return fail(CodecError::encode(fmt::format("x264_encoder_reconfig: {} bps", bits_per_second)));
  }
  s.config.bitrate = bits_per_second;
  return {};
}

EncoderFactory x264_factory() {
  // Goes through create, so the environment switch applies, and upcasts to VideoEncoder; errors
  // pass through unchanged.
  return [](const EncoderConfig& config) -> Result<std::unique_ptr<VideoEncoder>, CodecError> {
    auto made = X264Encoder::create(config);
    if (!made) return fail(made.error());
    return std::unique_ptr<VideoEncoder>(std::move(*made));
  };
}

bool X264Encoder::low_latency() const { return session_->low_latency; }
std::int32_t X264Encoder::timescale() const { return session_->timescale; }

Result<std::optional<EncodedFrame>, CodecError> X264Encoder::encode_surface(const BgraImage& image,
                                                                            std::uint64_t captured_at_us,
                                                                            std::uint64_t frame_index,
                                                                            bool force_keyframe) {
  Session& s = *session_;
  if (!image.pixels || image.width == 0 || image.height == 0) {
    return fail(CodecError::encode("empty picture"));
  }
  // The planes point into x264's own input picture, so the converter writes the I420 data in
  // place. It scales when the capture size differs from the configured size.
  const I420Planes planes{{s.picture.img.plane[0], s.picture.img.plane[1], s.picture.img.plane[2]},
                          {s.picture.img.i_stride[0], s.picture.img.i_stride[1], s.picture.img.i_stride[2]},
                          s.config.width,
                          s.config.height};
  if (!s.converter.convert(image, planes)) {
    return fail(CodecError::encode(fmt::format("BGRA to I420: unsupported conversion from {}x{} to {}x{}", image.width,
                                               image.height, s.config.width, s.config.height)));
  }

  s.picture.i_pts = static_cast<std::int64_t>(frame_index);
  // AUTO leaves the frame type to x264, within i_keyint_max.
  s.picture.i_type = force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  x264_picture_t out{};
  const int size = x264_encoder_encode(s.encoder, &nals, &nal_count, &s.picture, &out);
  if (size < 0) return fail(CodecError::encode(fmt::format("x264_encoder_encode: {}", size)));
  if (size == 0 || nal_count == 0) return std::optional<EncodedFrame>{};  // dropped to hold the rate
  EncodedFrame frame;
  // The payloads of one call are contiguous in memory.
  frame.data.assign(nals[0].p_payload, nals[0].p_payload + size);
  // Found by scanning the bytes. With repeated headers, a keyframe carries the parameter sets, and
  // this test counts those as key too.
  frame.keyframe = is_h264_keyframe(frame.data);
  frame.captured_at_us = captured_at_us;
  return std::optional<EncodedFrame>{std::move(frame)};
}

}  // namespace quillmere_codec::h264
