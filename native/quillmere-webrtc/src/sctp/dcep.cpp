/*
 * Parses and builds the two DCEP messages and maps channel options to and from an OPEN. parse
 * accepts an ACK by its first byte alone. For an OPEN it checks the channel type and requires the
 * two length fields to cover exactly the bytes after the 12-byte header. encode writes that same
 * big-endian layout, so encode followed by parse gives back an equal Open.
 */
#include "sctp/dcep.hpp"

namespace quillmere_webrtc::dcep {
namespace {

// Every malformed message yields ErrorKind::Sctp with one shared prefix; only the reason text
// differs.
WebrtcError bad(const char* why) { return WebrtcError(ErrorKind::Sctp, std::string("invalid DCEP message: ") + why); }

// Reads big-endian; parse calls this only after checking the buffer holds at least 12 bytes, so
// at+1 stays in range.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

Result<Message> parse(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::unexpected(bad("empty"));
  if (b[0] == kAck) return Result<Message>(std::in_place, std::in_place_type<Ack>);
  if (b[0] != kOpen) return std::unexpected(bad("unknown message type"));
  // The fixed header is type, channel type, 2 bytes priority, 4 bytes reliability, then 2 bytes
  // each for the label and protocol lengths.
  if (b.size() < 12) return std::unexpected(bad("OPEN too short"));
  Open open;
  open.channel_type = b[1];
  // The unordered bit is masked off first, so 0x81 passes as kPartialRexmit and 0x82 as
  // kPartialTimed.
  switch (open.channel_type & ~kUnorderedBit) {
    case kReliable:
    case kPartialRexmit:
    case kPartialTimed:
      break;
    default:
      return std::unexpected(bad("unknown channel type"));
  }
  open.priority = be16(b, 2);
  open.reliability = static_cast<std::uint32_t>(b[4]) << 24 | static_cast<std::uint32_t>(b[5]) << 16 |
                     static_cast<std::uint32_t>(b[6]) << 8 | b[7];
  const std::size_t label_len = be16(b, 8), protocol_len = be16(b, 10);
  // Short and overlong buffers are both refused: label_len 4 with protocol_len 0 needs exactly 16
  // bytes. Each length is at most 65535, so the sum cannot wrap.
  if (12 + label_len + protocol_len != b.size()) return std::unexpected(bad("OPEN lengths do not match"));
  open.label.assign(reinterpret_cast<const char*>(b.data() + 12), label_len);
  open.protocol.assign(reinterpret_cast<const char*>(b.data() + 12 + label_len), protocol_len);
  return Result<Message>(std::in_place, std::in_place_type<Open>, std::move(open));
}

std::vector<std::uint8_t> encode(const Open& open) {
  std::vector<std::uint8_t> out;
  out.reserve(12 + open.label.size() + open.protocol.size());
  out.push_back(kOpen);
  out.push_back(open.channel_type);
  put16(out, open.priority);
  // The 32-bit reliability goes out as two 16-bit halves, high half first, the order parse reads
  // back.
  put16(out, static_cast<std::uint16_t>(open.reliability >> 16));
  put16(out, static_cast<std::uint16_t>(open.reliability));
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<std::uint8_t> encode(const Ack&) { return {kAck}; }

// If both limits are set, max_packet_life_time wins. With neither set, the channel stays kReliable
// with reliability 0.
Open open_for(const std::string& label, const DataChannelInit& init) {
  Open open;
  open.label = label;
  open.protocol = init.protocol;
  if (init.max_packet_life_time) {
    open.channel_type = kPartialTimed;
    open.reliability = *init.max_packet_life_time;
  } else if (init.max_retransmits) {
    open.channel_type = kPartialRexmit;
    open.reliability = *init.max_retransmits;
  }
  if (!init.ordered) open.channel_type |= kUnorderedBit;
  return open;
}

DataChannelInit init_from(const Open& open) {
  DataChannelInit init;
  init.ordered = (open.channel_type & kUnorderedBit) == 0;
  init.protocol = open.protocol;
  // The wire value has 32 bits but the options hold 16, so it is clamped: 70000 becomes 65535.
  const std::uint16_t value = open.reliability > 0xffff ? 0xffff : static_cast<std::uint16_t>(open.reliability);
  switch (open.channel_type & ~kUnorderedBit) {
    case kPartialTimed:
      init.max_packet_life_time = value;
      break;
    case kPartialRexmit:
      init.max_retransmits = value;
      break;
    // For kReliable the reliability value is ignored.
    default:
      break;
  }
  return init;
}

}  // namespace quillmere_webrtc::dcep
