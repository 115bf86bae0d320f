// Audio packets and ADPCM blocks as the viewer decodes them.
#include "quillmere_protocol/audio.hpp"
#include "roundtrip.hpp"

using namespace quillmere_protocol;
using namespace quillmere_protocol::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  if (auto packet = decode_audio_packet(bytes)) {
    check_round_trip(*packet, [](const AudioPacket& p) { return encode(p); },
                     [](const Bytes& b) { return decode_audio_packet(b); });
  }
  const Bytes pcm = adpcm_decode_stereo(bytes);
  QM_FUZZ_CHECK(pcm.size() == (size < 6 ? 0 : (size - 6) * 4));
  if (!pcm.empty()) {
    // Re-encoding decoded audio keeps its length and its first frame exactly.
    const Bytes block = adpcm_encode_stereo(pcm);
    QM_FUZZ_CHECK(block.size() == size);
    const Bytes again = adpcm_decode_stereo(block);
    QM_FUZZ_CHECK(again.size() == pcm.size());
    QM_FUZZ_CHECK(std::equal(pcm.begin(), pcm.begin() + 4, again.begin()));
  }
  return 0;
}
