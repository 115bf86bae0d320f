/*
 * Reads and writes RTP packets, including header extensions in the one-byte and two-byte element
 * forms. parse_rtp walks the fixed header, the CSRC list, the extension block and the padding, and
 * parse_elements splits a recognised extension block into id and value pairs. write_rtp chooses
 * the one-byte form when every extension fits it. It uses fits_one_byte and extension_body_size,
 * the same helpers behind RtpHeader::size, so the written length field and the size agree.
 * looks_like_rtcp separates RTCP from RTP on a shared transport.
 */
#include "quillmere_webrtc/rtp.hpp"

#include <algorithm>

#include "media/bytes.hpp"

namespace quillmere_webrtc {

using namespace bytes;

namespace {

// Profile values in the extension header: 0xBEDE is the one-byte form, and any value from 0x1000
// to 0x100F is read as the two-byte form.
constexpr std::uint16_t kOneByteProfile = 0xBEDE;
constexpr std::uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr std::uint16_t kTwoByteProfile = 0x1000;

// The one-byte form carries ids 1 to 14 and values of 1 to 16 bytes. A single extension outside
// those limits switches the whole block to the two-byte form.
bool fits_one_byte(const std::vector<RtpExtension>& extensions) {
  return std::all_of(extensions.begin(), extensions.end(), [](const RtpExtension& e) {
    return e.id >= 1 && e.id <= 14 && !e.value.empty() && e.value.size() <= 16;
  });
}

// Body bytes after the four-byte extension header, rounded up to whole words. Example: one-byte
// values of 2 and 3 bytes need 3 + 4 = 7, stored as 8.
std::size_t extension_body_size(const std::vector<RtpExtension>& extensions) {
  if (extensions.empty()) return 0;
  const bool one_byte = fits_one_byte(extensions);
  std::size_t body = 0;
  for (const auto& e : extensions) body += (one_byte ? 1 : 2) + e.value.size();
  return (body + 3) / 4 * 4;
}

// Reads the elements of an RFC 8285 block; padding bytes (id 0) are skipped.
RtpResult<void> parse_elements(std::span<const std::uint8_t> body, bool one_byte, std::vector<RtpExtension>& out) {
  std::size_t at = 0;
  while (at < body.size()) {
    // Id 0 is padding: a zero byte in the two-byte form, any byte with a zero id in the one-byte form.
    if (body[at] == 0 || (one_byte && body[at] >> 4 == 0)) {
      ++at;
      continue;
    }
    std::uint8_t id = 0;
    std::size_t length = 0;
    if (one_byte) {
      id = body[at] >> 4;
      // The length nibble stores the size minus one, so 0x3 means four bytes.
      length = (body[at] & 0x0F) + 1u;
      if (id == 15) break;  // reserved: stop reading the block
      ++at;
    } else {
      if (at + 2 > body.size()) return quillmere_base::fail(RtpError::malformed("extension element cut short"));
      id = body[at];
      // A two-byte element's length may be zero, giving an empty value.
      length = body[at + 1];
      at += 2;
    }
    if (at + length > body.size()) return quillmere_base::fail(RtpError::malformed("extension element cut short"));
    out.push_back({id, std::vector<std::uint8_t>(body.begin() + static_cast<std::ptrdiff_t>(at),
                                                 body.begin() + static_cast<std::ptrdiff_t>(at + length))});
    at += length;
  }
  return {};
}

}  // namespace

// Closed ignores detail; an unknown kind falls back to the bare detail.
std::string RtpError::to_string() const {
  switch (kind) {
    case Kind::Malformed: return "malformed packet: " + detail;
    case Kind::Srtp: return "srtp: " + detail;
    case Kind::Closed: return "rtp sender closed";
    case Kind::Transport: return "transport: " + detail;
  }
  return detail;
}

// Returns the first extension with this id, or null. The pointer stays valid only until extensions
// changes.
const RtpExtension* RtpHeader::extension(std::uint8_t id) const {
  for (const auto& e : extensions) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Replaces the value of an existing id in place, otherwise appends, so ids set only through here
// stay unique.
void RtpHeader::set_extension(std::uint8_t id, std::span<const std::uint8_t> value) {
  for (auto& e : extensions) {
    if (e.id == id) {
      e.value.assign(value.begin(), value.end());
      return;
    }
  }
  extensions.push_back({id, std::vector<std::uint8_t>(value.begin(), value.end())});
}

// Bytes write_rtp emits before the payload; write_rtp uses this only to reserve space.
std::size_t RtpHeader::size() const {
  const std::size_t ext = extension_body_size(extensions);
  return kRtpFixedHeaderSize + 4 * csrc.size() + (extensions.empty() ? 0 : 4 + ext);
}

RtpResult<RtpPacket> parse_rtp(std::span<const std::uint8_t> data) {
  using quillmere_base::fail;
  if (data.size() < kRtpFixedHeaderSize) return fail(RtpError::malformed("shorter than an RTP header"));
  // The version is the top two bits of the first byte.
  if (data[0] >> 6 != 2) return fail(RtpError::malformed("not RTP version 2"));
  const bool padding = data[0] & 0x20;
  const bool has_extension = data[0] & 0x10;
  const std::size_t csrc_count = data[0] & 0x0F;

  RtpPacket packet;
  auto& h = packet.header;
  h.marker = data[1] & 0x80;
  h.payload_type = data[1] & 0x7F;
  h.sequence_number = be16(&data[2]);
  h.timestamp = be32(&data[4]);
  h.ssrc = be32(&data[8]);

  std::size_t at = kRtpFixedHeaderSize;
  // csrc_count comes from four bits, so it is at most 15.
  if (data.size() < at + 4 * csrc_count) return fail(RtpError::malformed("CSRC list cut short"));
  for (std::size_t i = 0; i < csrc_count; ++i, at += 4) h.csrc.push_back(be32(&data[at]));

  if (has_extension) {
    if (data.size() < at + 4) return fail(RtpError::malformed("extension header cut short"));
    const std::uint16_t profile = be16(&data[at]);
    // The extension length counts 32-bit words and excludes this four-byte header.
    const std::size_t length = 4u * be16(&data[at + 2]);
    at += 4;
    if (data.size() < at + length) return fail(RtpError::malformed("extension block cut short"));
    const auto body = data.subspan(at, length);
    // A block with any other profile is stepped over unread, leaving extensions empty.
    if (profile == kOneByteProfile || (profile & kTwoByteProfileMask) == kTwoByteProfile) {
      if (auto parsed = parse_elements(body, profile == kOneByteProfile, h.extensions); !parsed) {
        return fail(parsed.error());
      }
    }
    at += length;
  }

  std::size_t end = data.size();
  if (padding) {
    const std::size_t pad = data.back();
    // The last byte counts the padding including itself. It must be nonzero and fit after the
    // headers, so a pad of 4 after only 2 bytes of payload fails.
    if (pad == 0 || end - at < pad) return fail(RtpError::malformed("bad padding length"));
    end -= pad;
  }
  packet.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(end));
  return packet;
}

void write_rtp(const RtpPacket& packet, std::vector<std::uint8_t>& out) {
  const auto& h = packet.header;
  // The CSRC count field has four bits, so CSRCs past the fifteenth are not written.
  const std::size_t csrc_count = std::min<std::size_t>(h.csrc.size(), 15);
  out.reserve(out.size() + h.size() + packet.payload.size());
  put8(out, 0x80u | (h.extensions.empty() ? 0u : 0x10u) | csrc_count);
  put8(out, (h.marker ? 0x80u : 0u) | (h.payload_type & 0x7Fu));
  put16(out, h.sequence_number);
  put32(out, h.timestamp);
  put32(out, h.ssrc);
  for (std::size_t i = 0; i < csrc_count; ++i) put32(out, h.csrc[i]);
  if (!h.extensions.empty()) {
    const bool one_byte = fits_one_byte(h.extensions);
    const std::size_t body = extension_body_size(h.extensions);
    put16(out, one_byte ? kOneByteProfile : kTwoByteProfile);
    // The length field counts words; body is already a multiple of four.
    put16(out, static_cast<std::uint32_t>(body / 4));
    const std::size_t start = out.size();
    for (const auto& e : h.extensions) {
      // Values longer than the chosen form allows are cut to 16 or 255 bytes.
      const std::size_t length = std::min<std::size_t>(e.value.size(), one_byte ? 16 : 255);
      if (one_byte) {
        put8(out, static_cast<std::uint32_t>(e.id) << 4 | static_cast<std::uint32_t>(length - 1));
      } else {
        put8(out, e.id);
        put8(out, static_cast<std::uint32_t>(length));
      }
      out.insert(out.end(), e.value.begin(), e.value.begin() + static_cast<std::ptrdiff_t>(length));
    }
    // Fills the gap up to the rounded body size with zeros, which parse_elements skips as padding.
    out.resize(start + body, 0);
  }
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
}

std::vector<std::uint8_t> write_rtp(const RtpPacket& packet) {
  std::vector<std::uint8_t> out;
  write_rtp(packet, out);
  return out;
}

bool looks_like_rtcp(std::span<const std::uint8_t> data) {
  // For RTCP the second byte is the packet type; for RTP it is the marker bit and payload type. An
  // RTP packet with the marker set and payload type 64 to 95 would therefore also be taken for
  // RTCP.
  return data.size() >= 2 && data[1] >= 192 && data[1] <= 223;
}

}  // namespace quillmere_webrtc
