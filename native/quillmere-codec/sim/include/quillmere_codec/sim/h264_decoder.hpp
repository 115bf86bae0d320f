#pragma once
// Test support: decodes our length-prefixed access units with libavcodec, the
// way a viewer would, so tests check what really comes out of the encoder.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillmere_codec::sim {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool idr = false;               // the access unit held an IDR slice
  std::vector<std::uint8_t> bgra;  // width × height × 4, converted back from the decoded picture
};

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;
  // None when the unit does not decode to a picture.
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> length_prefixed);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmere_codec::sim
