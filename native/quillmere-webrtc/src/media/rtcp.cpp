/*
 * Parses and builds RTCP compound datagrams as a list of typed packets. parse_rtcp walks the
 * datagram header by header, strips padding, and hands each body to read_packet. read_packet picks
 * a decoder from the packet type and, for feedback types, from the format in the header's count
 * bits; anything without a decoder becomes OtherRtcp. write_rtcp visits each packet with Writer,
 * whose handlers bracket the body between open_packet and close_packet, so the length field and
 * padding are filled in after the body is written. TransportLayerNack also converts between plain
 * sequence-number lists and packed id-plus-bitmask pairs.
 */
#include "quillmere_webrtc/rtcp.hpp"

#include <algorithm>

#include "media/bytes.hpp"

namespace quillmere_webrtc {

using namespace bytes;
using quillmere_base::fail;

namespace {

// RTCP packet types, read from the second header byte.
enum : std::uint8_t {
  kSenderReport = 200,
  kReceiverReport = 201,
  kTransportFeedback = 205,  // RTPFB
  kPayloadFeedback = 206,    // PSFB
};
// Feedback formats carried in the header's five count bits. NACK and PLI share the value 1 but are
// told apart by packet type, so they never clash.
enum : std::uint8_t {
  kFormatNack = 1,
  kFormatTransportCc = 15,
  kFormatPli = 1,
  kFormatFir = 4,
};
// Each reception report block is six 32-bit words. 31 is the largest count the five-bit field can
// carry, so writers cap the block list there.
constexpr std::size_t kReportBlockSize = 24;
constexpr std::size_t kMaxReportBlocks = 31;

RtpError malformed(const char* what) { return RtpError::malformed(what); }

// Decodes one 24-byte block; the caller has already checked that all 24 bytes are present.
ReceptionReport read_block(const std::uint8_t* p) {
  ReceptionReport r;
  r.ssrc = be32(p);
  r.fraction_lost = p[4];
  const std::uint32_t lost = be24(p + 5);
  // The cumulative loss is a signed 24-bit value, so bit 23 is sign-extended: 0xFFFFFF reads as -1
  // and 0x000005 as 5.
  r.total_lost = (lost & 0x800000) ? static_cast<std::int32_t>(lost | 0xFF000000u) : static_cast<std::int32_t>(lost);
  r.last_sequence_number = be32(p + 8);
  r.jitter = be32(p + 12);
  r.last_sender_report = be32(p + 16);
  r.delay = be32(p + 20);
  return r;
}

RtpResult<std::vector<ReceptionReport>> read_blocks(std::span<const std::uint8_t> body, std::size_t count) {
  // Bytes after the last block are ignored; only too few bytes is an error. Example: count 2 needs
  // at least 48 bytes.
  if (body.size() < count * kReportBlockSize) return fail(malformed("report blocks cut short"));
  std::vector<ReceptionReport> reports;
  reports.reserve(count);
  for (std::size_t i = 0; i < count; ++i) reports.push_back(read_block(body.data() + i * kReportBlockSize));
  return reports;
}

// Decodes a transport-wide congestion control body. It reads a 16-byte fixed part, then status
// chunks until status_count symbols are known, then one receive delta per received packet in
// symbol order.
RtpResult<TransportLayerCc> read_transport_cc(std::span<const std::uint8_t> body) {
  if (body.size() < 16) return fail(malformed("transport-cc feedback cut short"));
  TransportLayerCc cc;
  cc.sender_ssrc = be32(&body[0]);
  cc.media_ssrc = be32(&body[4]);
  cc.base_sequence_number = be16(&body[8]);
  const std::size_t status_count = be16(&body[10]);
  const std::uint32_t reference = be24(&body[12]);
  // The reference time is a signed 24-bit field, sign-extended as in read_block.
  cc.reference_time = (reference & 0x800000) ? static_cast<std::int32_t>(reference | 0xFF000000u)
                                             : static_cast<std::int32_t>(reference);
  cc.feedback_count = body[15];

  // Status symbols: 0 not received, 1 small delta, 2 large or negative delta.
  std::vector<std::uint8_t> symbols;
  symbols.reserve(status_count);
  std::size_t at = 16;
  // Chunks are read until enough symbols exist. A chunk that would overshoot is cut short by the
  // min and the loop bounds, so symbols never grows past status_count.
  while (symbols.size() < status_count) {
    if (at + 2 > body.size()) return fail(malformed("transport-cc chunks cut short"));
    const std::uint16_t chunk = be16(&body[at]);
    at += 2;
    // Bit 15 clear marks a run-length chunk: two bits of symbol and a 13-bit run. Example: 0x2005
    // gives symbol 1 five times.
    if ((chunk & 0x8000) == 0) {
      const std::uint8_t symbol = (chunk >> 13) & 0x3;
      const std::size_t run = std::min<std::size_t>(chunk & 0x1FFF, status_count - symbols.size());
      symbols.insert(symbols.end(), run, symbol);
    } else if ((chunk & 0x4000) == 0) {
      for (int bit = 13; bit >= 0 && symbols.size() < status_count; --bit) symbols.push_back((chunk >> bit) & 1);
    } else {
      // Both top bits set: seven two-bit symbols at shifts 12, 10, ..., 0.
      for (int shift = 12; shift >= 0 && symbols.size() < status_count; shift -= 2) {
        symbols.push_back((chunk >> shift) & 3);
      }
    }
  }
  // Deltas follow the chunks in the same order as the symbols. A not-received packet gets an empty
  // entry and reads no bytes.
  cc.deltas.reserve(symbols.size());
  for (const std::uint8_t symbol : symbols) {
    if (symbol == 0) {
      cc.deltas.emplace_back();
    } else if (symbol == 1) {
      if (at + 1 > body.size()) return fail(malformed("transport-cc deltas cut short"));
      // A small delta is one unsigned byte, 0 to 255.
      cc.deltas.emplace_back(static_cast<std::int16_t>(body[at]));
      at += 1;
    } else if (symbol == 2) {
      if (at + 2 > body.size()) return fail(malformed("transport-cc deltas cut short"));
      // A large delta is two bytes read as signed, so 0xFFFF becomes -1.
      cc.deltas.emplace_back(static_cast<std::int16_t>(be16(&body[at])));
      at += 2;
    } else {
      return fail(malformed("transport-cc reserved status symbol"));
    }
  }
  return cc;
}

// For feedback types the five count bits hold the format, not a count. Any type or format without
// a decoder here comes back as OtherRtcp with its raw type and count, not as an error.
RtpResult<RtcpPacket> read_packet(std::uint8_t count, std::uint8_t type, std::span<const std::uint8_t> body) {
  switch (type) {
    case kSenderReport: {
      if (body.size() < 24) return fail(malformed("sender report cut short"));
      SenderReport sr;
      sr.ssrc = be32(&body[0]);
      sr.ntp_time = be64(&body[4]);
      sr.rtp_time = be32(&body[12]);
      sr.packet_count = be32(&body[16]);
      sr.octet_count = be32(&body[20]);
      auto reports = read_blocks(body.subspan(24), count);
      if (!reports) return fail(reports.error());
      sr.reports = std::move(*reports);
      return sr;
    }
    case kReceiverReport: {
      if (body.size() < 4) return fail(malformed("receiver report cut short"));
      ReceiverReport rr;
      rr.ssrc = be32(&body[0]);
      auto reports = read_blocks(body.subspan(4), count);
      if (!reports) return fail(reports.error());
      rr.reports = std::move(*reports);
      return rr;
    }
    case kTransportFeedback:
      if (count == kFormatNack) {
        if (body.size() < 8) return fail(malformed("NACK cut short"));
        TransportLayerNack nack;
        nack.sender_ssrc = be32(&body[0]);
        nack.media_ssrc = be32(&body[4]);
        // Each NACK entry is four bytes; a trailing partial entry is ignored.
        for (std::size_t at = 8; at + 4 <= body.size(); at += 4) {
          nack.nacks.push_back({be16(&body[at]), be16(&body[at + 2])});
        }
        return nack;
      }
      if (count == kFormatTransportCc) {
        auto cc = read_transport_cc(body);
        if (!cc) return fail(cc.error());
        return std::move(*cc);
      }
      break;
    case kPayloadFeedback:
      if (count == kFormatPli) {
        if (body.size() < 8) return fail(malformed("PLI cut short"));
        return PictureLossIndication{be32(&body[0]), be32(&body[4])};
      }
      if (count == kFormatFir) {
        if (body.size() < 8) return fail(malformed("FIR cut short"));
        FullIntraRequest fir;
        fir.sender_ssrc = be32(&body[0]);
        fir.media_ssrc = be32(&body[4]);
        // FIR entries are eight bytes: SSRC, sequence number and three reserved bytes, which are
        // skipped. A trailing partial entry is ignored.
        for (std::size_t at = 8; at + 8 <= body.size(); at += 8) fir.entries.push_back({be32(&body[at]), body[at + 4]});
        return fir;
      }
      break;
    default:
      break;
  }
  return OtherRtcp{type, count};
}

// Opens a packet and returns where its length field sits, to be filled in by close_packet.
std::size_t open_packet(std::vector<std::uint8_t>& out, std::uint32_t count, std::uint8_t type) {
  // 0x80 sets version 2 and leaves the padding bit clear; close_packet sets it if needed. Counts
  // above 31 lose their high bits.
  put8(out, 0x80u | (count & 0x1F));
  put8(out, type);
  const std::size_t at = out.size();
  put16(out, 0);
  return at;
}

// Must be called with the value open_packet returned, after the whole body is written. The header
// starts two bytes before the length field.
void close_packet(std::vector<std::uint8_t>& out, std::size_t length_at) {
  const std::size_t start = length_at - 2;
  const std::size_t unpadded = out.size() - start;
  // The packet is rounded up to a whole number of 32-bit words. Example: 22 bytes become 24, the
  // last byte holds 2, and the P bit is set.
  const std::size_t padded = (unpadded + 3) / 4 * 4;
  if (padded != unpadded) {
    // RFC 3550 padding: the P bit, zeros, and the pad count in the last byte.
    out.resize(start + padded, 0);
    out.back() = static_cast<std::uint8_t>(padded - unpadded);
    out[start] |= 0x20;
  }
  // The length field counts words minus one, so a 12-byte PLI stores 2.
  set16(out, length_at, static_cast<std::uint32_t>(padded / 4 - 1));
}

void write_blocks(std::vector<std::uint8_t>& out, std::span<const ReceptionReport> reports) {
  for (const auto& r : reports) {
    put32(out, r.ssrc);
    put8(out, r.fraction_lost);
    // total_lost is stored as its low 24 bits, the two's complement form that read_block
    // sign-extends back.
    put24(out, static_cast<std::uint32_t>(r.total_lost) & 0xFFFFFF);
    put32(out, r.last_sequence_number);
    put32(out, r.jitter);
    put32(out, r.last_sender_report);
    put32(out, r.delay);
  }
}

// Writes a transport-cc feedback packet from deltas, indexed by sequence number from
// base_sequence_number onward. An empty optional marks a packet not received.
void write_transport_cc(std::vector<std::uint8_t>& out, const TransportLayerCc& cc) {
  const std::size_t length_at = open_packet(out, kFormatTransportCc, kTransportFeedback);
  put32(out, cc.sender_ssrc);
  put32(out, cc.media_ssrc);
  put16(out, cc.base_sequence_number);
  // The status count field is 16 bits, so deltas past the first 65535 are dropped.
  const std::size_t count = std::min<std::size_t>(cc.deltas.size(), 0xFFFF);
  put16(out, static_cast<std::uint32_t>(count));
  put24(out, static_cast<std::uint32_t>(cc.reference_time) & 0xFFFFFF);
  put8(out, cc.feedback_count);
  // Chooses the symbols the reader expects: 0 for missing, 1 when the delta fits an unsigned byte,
  // and 2 otherwise. Example: 40 gives 1, while 300 and -4 give 2.
  auto symbol = [&](std::size_t i) -> std::uint32_t {
    if (!cc.deltas[i]) return 0;
    return *cc.deltas[i] >= 0 && *cc.deltas[i] <= 255 ? 1 : 2;
  };
  // Run-length chunks only: always valid, and compact for the long runs of
  // received packets that feedback mostly holds.
  for (std::size_t i = 0; i < count;) {
    const std::uint32_t s = symbol(i);
    std::size_t run = 1;
    while (i + run < count && run < 0x1FFF && symbol(i + run) == s) ++run;
    // Example: five received packets with deltas 10, 12, 9, 11 and 8 give one chunk, 1 << 13 | 5 =
    // 0x2005. Runs stop at 0x1FFF, the largest 13-bit count.
    put16(out, s << 13 | static_cast<std::uint32_t>(run));
    i += run;
  }
  // Delta bytes follow all the chunks, one entry per received packet in sequence order, matching
  // what read_transport_cc consumes.
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t s = symbol(i);
    if (s == 1) put8(out, static_cast<std::uint32_t>(*cc.deltas[i]));
    if (s == 2) put16(out, static_cast<std::uint16_t>(*cc.deltas[i]));
  }
  close_packet(out, length_at);
}

// Visitor for write_rtcp; each handler appends one complete, padded packet to out.
struct Writer {
  std::vector<std::uint8_t>& out;

  void operator()(const SenderReport& sr) const {
    // Report blocks past 31 are left out because the count field cannot hold more.
    const auto reports = std::span(sr.reports).first(std::min(sr.reports.size(), kMaxReportBlocks));
    const std::size_t at = open_packet(out, static_cast<std::uint32_t>(reports.size()), kSenderReport);
    put32(out, sr.ssrc);
    put64(out, sr.ntp_time);
    put32(out, sr.rtp_time);
    put32(out, sr.packet_count);
    put32(out, sr.octet_count);
    write_blocks(out, reports);
    close_packet(out, at);
  }
  void operator()(const ReceiverReport& rr) const {
    const auto reports = std::span(rr.reports).first(std::min(rr.reports.size(), kMaxReportBlocks));
    const std::size_t at = open_packet(out, static_cast<std::uint32_t>(reports.size()), kReceiverReport);
    put32(out, rr.ssrc);
    write_blocks(out, reports);
    close_packet(out, at);
  }
  void operator()(const TransportLayerNack& nack) const {
    const std::size_t at = open_packet(out, kFormatNack, kTransportFeedback);
    put32(out, nack.sender_ssrc);
    put32(out, nack.media_ssrc);
    for (const auto& pair : nack.nacks) {
      put16(out, pair.packet_id);
      put16(out, pair.lost_packets);
    }
    close_packet(out, at);
  }
  void operator()(const PictureLossIndication& pli) const {
    const std::size_t at = open_packet(out, kFormatPli, kPayloadFeedback);
    put32(out, pli.sender_ssrc);
    put32(out, pli.media_ssrc);
    close_packet(out, at);
  }
  void operator()(const FullIntraRequest& fir) const {
    const std::size_t at = open_packet(out, kFormatFir, kPayloadFeedback);
    put32(out, fir.sender_ssrc);
    put32(out, fir.media_ssrc);
    for (const auto& e : fir.entries) {
      put32(out, e.ssrc);
      put8(out, e.sequence_number);
      // Three reserved zero bytes complete the eight-byte entry.
      put24(out, 0);
    }
    close_packet(out, at);
  }
  void operator()(const TransportLayerCc& cc) const { write_transport_cc(out, cc); }
  // OtherRtcp produces no bytes.
  void operator()(const OtherRtcp&) const {}
};

}  // namespace

// Expands each pair into its id plus one number per set bit, where bit i stands for packet_id + i
// + 1. Example: {100, 0b101} gives 100, 101 and 103. Numbers wrap modulo 65536.
std::vector<std::uint16_t> TransportLayerNack::sequence_numbers() const {
  std::vector<std::uint16_t> out;
  for (const auto& pair : nacks) {
    out.push_back(pair.packet_id);
    for (int i = 0; i < 16; ++i) {
      if (pair.lost_packets & (1u << i)) out.push_back(static_cast<std::uint16_t>(pair.packet_id + i + 1));
    }
  }
  return out;
}

// Packs the list greedily. Each number 1 to 16 after the current pair's id sets the matching bit;
// anything else opens a new pair. Example: 100, 101, 103, 120 give {100, 0x0005} and {120, 0}.
std::vector<NackPair> TransportLayerNack::pairs_for(std::span<const std::uint16_t> sequence_numbers) {
  std::vector<NackPair> pairs;
  for (const std::uint16_t seq : sequence_numbers) {
    if (!pairs.empty()) {
      // The difference is taken modulo 65536, so 2 after 65535 has offset 3. A repeat or an
      // earlier number gives 0 or a large offset and starts a new pair.
      const auto offset = static_cast<std::uint16_t>(seq - pairs.back().packet_id);
      if (offset >= 1 && offset <= 16) {
        pairs.back().lost_packets |= static_cast<std::uint16_t>(1u << (offset - 1));
        continue;
      }
    }
    pairs.push_back({seq, 0});
  }
  return pairs;
}

// Parses a whole compound datagram. Any bad packet fails the whole datagram, and no partial list
// is returned.
RtpResult<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> data) {
  if (data.empty()) return fail(malformed("empty RTCP packet"));
  std::vector<RtcpPacket> packets;
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) return fail(malformed("RTCP header cut short"));
    const std::uint8_t first = data[at];
    if (first >> 6 != 2) return fail(malformed("not RTCP version 2"));
    // The length field counts 32-bit words minus one, so 2 means a 12-byte packet including its
    // header.
    const std::size_t length = 4u * (be16(&data[at + 2]) + 1u);
    if (data.size() - at < length) return fail(malformed("RTCP packet longer than its datagram"));
    std::size_t body_end = at + length;
    // With the P bit set, the last byte of this packet gives how many bytes to drop. It may not be
    // zero or reach into the four-byte header.
    if (first & 0x20) {
      const std::size_t pad = data[body_end - 1];
      if (pad == 0 || pad > length - 4) return fail(malformed("bad RTCP padding"));
      body_end -= pad;
    }
    // The low five bits of the first byte are the count or the feedback format.
    auto packet = read_packet(first & 0x1F, data[at + 1], data.subspan(at + 4, body_end - at - 4));
    if (!packet) return fail(packet.error());
    packets.push_back(std::move(*packet));
    at += length;
  }
  return packets;
}

// Appends to out without clearing it; packets are written in order, each padded to a word
// boundary.
void write_rtcp(std::span<const RtcpPacket> packets, std::vector<std::uint8_t>& out) {
  for (const auto& packet : packets) std::visit(Writer{out}, packet);
}

// Convenience form that starts from an empty buffer.
std::vector<std::uint8_t> write_rtcp(std::span<const RtcpPacket> packets) {
  std::vector<std::uint8_t> out;
  write_rtcp(packets, out);
  return out;
}

}  // namespace quillmere_webrtc
