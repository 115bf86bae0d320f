/*
 * Test-side H.264 decoder. Each call converts one length-prefixed access unit to start-code form,
 * feeds it to a single-threaded libavcodec decoder and, when a picture comes out at once, converts
 * that picture to packed BGRA. The context, packet and frame live in State for the decoder's whole
 * life and are freed by its destructor, so parameter sets from an earlier keyframe stay known when
 * later delta units are decoded.
 */
#include "quillmere_codec/sim/h264_decoder.hpp"
#include "quillmere_codec/h264.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace quillmere_codec::sim {

struct H264Decoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

H264Decoder::H264Decoder() : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  state_->context = avcodec_alloc_context3(codec);
  state_->context->thread_count = 1;  // one unit in, one picture out
  avcodec_open2(state_->context, codec, nullptr);
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() = default;

std::optional<DecodedPicture> H264Decoder::decode(std::span<const std::uint8_t> length_prefixed) {
  auto converted = h264::to_annex_b(length_prefixed);
  // A unit that is not made of whole length-prefixed NAL units is refused before it reaches the
  // decoder.
  if (!converted) return std::nullopt;
  std::vector<std::uint8_t> annex_b = std::move(*converted);
  bool idr = false;
  // The three-byte pattern also matches the tail of each 00 00 00 01. The low five bits after it
  // are the NAL type, and 5 is an IDR slice.
  for (std::size_t i = 0; i + 4 < annex_b.size(); ++i) {
    if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 1 && (annex_b[i + 3] & 0x1f) == 5) idr = true;
  }
  // libavcodec may read past the end of packet data, so zeroed padding is appended, but it is left
  // out of the packet size.
  annex_b.resize(annex_b.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  av_packet_unref(state_->packet);
  state_->packet->data = annex_b.data();
  state_->packet->size = static_cast<int>(annex_b.size() - AV_INPUT_BUFFER_PADDING_SIZE);
  if (avcodec_send_packet(state_->context, state_->packet) < 0) return std::nullopt;
  // Only a picture returned right after this packet counts; if the decoder gives none yet, nothing
  // is returned.
  if (avcodec_receive_frame(state_->context, state_->frame) < 0) return std::nullopt;
  DecodedPicture picture;
  picture.width = state_->frame->width;
  picture.height = state_->frame->height;
  picture.idr = idr;
  picture.bgra.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
  // Source and target sizes are equal, so this context only changes the pixel format, and the
  // point filter does no resampling.
  SwsContext* convert = sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(state_->frame->format),
                                       picture.width, picture.height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
  std::uint8_t* dst[1] = {picture.bgra.data()};
  // Tightly packed rows, matching the width × height × 4 buffer sized above.
  const int dst_stride[1] = {picture.width * 4};
  sws_scale(convert, state_->frame->data, state_->frame->linesize, 0, picture.height, dst, dst_stride);
  sws_freeContext(convert);
  av_frame_unref(state_->frame);
  return picture;
}

}  // namespace quillmere_codec::sim
