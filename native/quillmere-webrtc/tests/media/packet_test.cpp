// RTP and RTCP codecs, H.264 packetisation and SRTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "media/h264_packetizer.hpp"
#include "media/srtp.hpp"
#include "quillmere_webrtc/rtcp.hpp"
#include "quillmere_webrtc/rtp.hpp"

namespace quillmere_webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reassembles the Annex-B access unit that a receiver would rebuild from the payloads.
Bytes depacketize(const std::vector<Bytes>& payloads) {
  // Rebuilds the access unit from RTP payloads by their NAL type: type 24 (STAP-A) holds units
  // each behind a two-byte length, type 28 (FU-A) holds one fragment of a unit, and any other type
  // is one whole unit. Every unit comes out behind a four-byte start code, so the result can be
  // compared byte for byte with annex_b() of the same units.
  Bytes out;
  auto start_code = [&] { out.insert(out.end(), {0, 0, 0, 1}); };
  for (const auto& p : payloads) {
    const std::uint8_t type = p[0] & 0x1F;
    if (type == 24) {
      // Starts after the STAP-A header byte and stops once fewer than two bytes remain for the
      // next length.
      for (std::size_t at = 1; at + 2 <= p.size();) {
        // The length is big-endian: bytes 0x01 0x2C give 300.
        const std::size_t n = static_cast<std::size_t>(p[at] << 8 | p[at + 1]);
        start_code();
        out.insert(out.end(), p.begin() + static_cast<long>(at + 2), p.begin() + static_cast<long>(at + 2 + n));
        at += 2 + n;
      }
    } else if (type == 28) {
      // Only the fragment with the start bit set opens a new unit. Its NAL header is rebuilt from
      // the F and NRI bits of the FU indicator and the type bits of the FU header: indicator 0x7C
      // with FU header 0x85 gives 0x65.
      if (p[1] & 0x80) {
        start_code();
        out.push_back(static_cast<std::uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
      }
      // Every fragment, first or not, adds its bytes after the two FU bytes, so fragments must
      // arrive in order.
      out.insert(out.end(), p.begin() + 2, p.end());
    } else {
      start_code();
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

// The filler rises by 7 per byte, modulo 256, so a zero byte is always followed by 7. Two zeros
// never occur in a row, and a unit can never contain something that looks like a start code.
Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes n(size);
  n[0] = header;
  for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return n;
}

// Puts a four-byte start code before each unit, which is the form depacketize() writes back.
Bytes annex_b(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(H264Packetizer, KeyframeGoesOutAsStapAThenFuAAndReassemblesExactly) {
  const Bytes sps = nal(0x67, 20), pps = nal(0x68, 5), idr = nal(0x65, 5000);
  const Bytes au = annex_b({sps, pps, idr});
  const auto payloads = media::packetize_h264(au);

  // Headers 0x67 and 0x68 are parameter sets and 0x65 is an IDR slice. The 5000-byte IDR has to be
  // split, which gives one STAP-A followed by several FU-A fragments.
  ASSERT_GE(payloads.size(), 6u);
  EXPECT_EQ(payloads[0][0] & 0x1F, 24);  // parameter sets aggregated
  // 0x60 masks the NRI bits. All three unit headers have NRI 3, so the aggregate has it too.
  EXPECT_EQ(payloads[0][0] & 0x60, 0x60);  // NRI the highest of the units'
  for (std::size_t i = 1; i < payloads.size(); ++i) {
    // Each FU indicator keeps the IDR's F and NRI bits with type 28, which makes 0x7C.
    EXPECT_EQ(payloads[i][0], (0x65 & 0xE0) | 28);
    // The start bit 0x80 is set on the first fragment only, and the end bit 0x40 on the last
    // fragment only.
    EXPECT_EQ(payloads[i][1] & 0x80, i == 1 ? 0x80 : 0);
    EXPECT_EQ(payloads[i][1] & 0x40, i + 1 == payloads.size() ? 0x40 : 0);
  }
  for (const auto& p : payloads) EXPECT_LE(p.size(), media::kMaxRtpPayload);
  EXPECT_EQ(depacketize(payloads), au);
}

TEST(H264Packetizer, HandlesStartCodeFormsAndEdges) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<Bytes> units;
  };
  const Bytes a = nal(0x41, 10), b = nal(0x06, 4);
  // Each case lists the units split_annex_b should find, without their start codes. Input with no
  // start code at all comes back as one unit.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"three-byte start codes", {0, 0, 1, 0x41, 1, 2, 0, 0, 1, 0x06, 9}, {{0x41, 1, 2}, {0x06, 9}}},
      {"trailing zeros dropped", {0, 0, 0, 1, 0x41, 1, 0, 0}, {{0x41, 1}}},
      {"no start code", {0x41, 5, 6}, {{0x41, 5, 6}}},
      {"four-byte start codes", annex_b({a, b}), {a, b}},
  };
  for (const auto& c : cases) {
    const auto units = media::split_annex_b(c.input);
    std::vector<Bytes> got;
    // Copies each unit's bytes so that the results can be compared as vectors.
    for (auto u : units) got.emplace_back(u.begin(), u.end());
    EXPECT_EQ(got, c.units) << c.name;
  }
}

TEST(H264Packetizer, NalUnitOfExactlyOnePacketIsSentWhole) {
  // A unit exactly kMaxRtpPayload bytes long still fits one payload. It goes whole, without FU-A,
  // and is not aggregated with the small unit that follows.
  const Bytes big = nal(0x41, media::kMaxRtpPayload), small = nal(0x41, 100);
  const auto payloads = media::packetize_h264(annex_b({big, small}));
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], big);
  EXPECT_EQ(payloads[1], small);
}

TEST(Rtp, RoundTripsHeaderExtensionsAndStripsPadding) {
  RtpPacket packet;
  packet.header.marker = true;
  packet.header.payload_type = 102;
  // 65535 is the largest sequence number and must round-trip without wrapping.
  packet.header.sequence_number = 65535;
  packet.header.timestamp = 0xDEADBEEF;
  packet.header.ssrc = 0x01020304;
  const std::uint8_t mid[] = {'0'};
  const std::uint8_t twcc[] = {0x12, 0x34};
  // Both values are short enough for the one-byte extension form.
  packet.header.set_extension(4, mid);
  packet.header.set_extension(3, twcc);
  packet.payload = {9, 8, 7};
  auto bytes = write_rtp(packet);
  EXPECT_EQ(bytes.size(), packet.header.size() + 3);
  // Byte 12 is the first byte after the 12-byte fixed header, where the one-byte form's 0xBEDE
  // profile begins.
  EXPECT_EQ(bytes[12], 0xBE);

  auto parsed = parse_rtp(bytes);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_TRUE(parsed->header.marker);
  EXPECT_EQ(parsed->header.sequence_number, 65535);
  ASSERT_NE(parsed->header.extension(3), nullptr);
  EXPECT_EQ(parsed->header.extension(3)->value, Bytes(std::begin(twcc), std::end(twcc)));
  EXPECT_EQ(parsed->payload, packet.payload);

  // Padding: the P bit and a count in the last byte.
  bytes[0] |= 0x20;
  // The last byte, 3, counts every padding byte including itself, so the parser must strip all
  // three and keep the payload.
  bytes.insert(bytes.end(), {0, 0, 3});
  parsed = parse_rtp(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload, packet.payload);

  // A long value needs the two-byte form.
  packet.header.set_extension(5, Bytes(20, 1));
  parsed = parse_rtp(write_rtp(packet));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.extensions.size(), 3u);
  EXPECT_EQ(parsed->header.extension(5)->value, Bytes(20, 1));
}

TEST(Rtp, RejectsMalformedPackets) {
  const std::vector<Bytes> bad = {
      {},
      Bytes(11, 0x80),
      {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                    // version 1
      {0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                    // CSRC missing
      {0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 1},  // extension block missing
      {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5},                 // padding longer than the packet
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_rtp(b)) << b.size();
}

// A receiver report with SDES, as browsers send them, and each feedback type.
TEST(Rtcp, ParsesReportsAndFeedbackOfEveryType) {
  // RR from 0x11111111 with one block about 0x22222222, then an SDES CNAME.
  const Bytes compound = {
      0x81, 0xC9, 0x00, 0x07, 0x11, 0x11, 0x11, 0x11,  // RR, one block
      0x22, 0x22, 0x22, 0x22, 0x05, 0xFF, 0xFF, 0xFE,  // ssrc, fraction 5, total lost -2
      0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20,  // highest 65552, jitter 32
      0x12, 0x34, 0x56, 0x78, 0x00, 0x01, 0x80, 0x00,  // LSR, DLSR 1.5 s
      0x81, 0xCA, 0x00, 0x02, 0x11, 0x11, 0x11, 0x11,  // SDES
      0x01, 0x02, 0x61, 0x62,
  };
  auto parsed = parse_rtcp(compound);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // The compound splits into two packets, the RR and the SDES.
  ASSERT_EQ(parsed->size(), 2u);
  const auto& rr = std::get<ReceiverReport>((*parsed)[0]);
  ASSERT_EQ(rr.reports.size(), 1u);
  // Total lost 0xFFFFFE is a signed 24-bit -2. DLSR 0x18000 is 1.5 × 65536, the 1/65536-second
  // unit.
  EXPECT_EQ(rr.reports[0], (ReceptionReport{0x22222222, 5, -2, 65552, 32, 0x12345678, 0x18000}));
  // The SDES is not decoded further and is kept only with its packet type, 202.
  EXPECT_EQ(std::get<OtherRtcp>((*parsed)[1]).packet_type, 202);

  // PID 0x0100 is 256. Mask 0x8001 sets bit 0, which adds 257, and bit 15, which adds 256 + 16 =
  // 272.
  const Bytes nack = {0x81, 0xCD, 0x00, 0x03, 0, 0, 0, 1, 0x22, 0x22, 0x22, 0x22, 0x01, 0x00, 0x80, 0x01};
  parsed = parse_rtcp(nack);
  ASSERT_TRUE(parsed);
  const auto& n = std::get<TransportLayerNack>((*parsed)[0]);
  EXPECT_EQ(n.media_ssrc, 0x22222222u);
  EXPECT_EQ(n.sequence_numbers(), (std::vector<std::uint16_t>{256, 257, 272}));

  const Bytes pli = {0x81, 0xCE, 0x00, 0x02, 0, 0, 0, 1, 0x22, 0x22, 0x22, 0x22};
  parsed = parse_rtcp(pli);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<PictureLossIndication>((*parsed)[0]), (PictureLossIndication{1, 0x22222222}));

  // FMT 4 with PT 206 is FIR. Its one entry names 0x22222222 with command sequence number 7.
  const Bytes fir = {0x84, 0xCE, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 0, 0x22, 0x22, 0x22, 0x22, 7, 0, 0, 0};
  parsed = parse_rtcp(fir);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<FullIntraRequest>((*parsed)[0]), (FullIntraRequest{1, 0, {{0x22222222, 7}}}));
}

Bytes hex(std::string_view text) {
  Bytes out;
  // Reads two hex digits per byte. A trailing odd digit is ignored.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Compound packets headless Chromium sent to the host (after SRTCP), one of each kind.
TEST(Rtcp, ParsesWhatChromiumSends) {
  auto rr = parse_rtcp(hex("81c90007000000013512ba3500000000000013f60000016a012fc0c80000714c"));
  ASSERT_TRUE(rr) << rr.error().to_string();
  EXPECT_EQ(std::get<ReceiverReport>((*rr)[0]),
            (ReceiverReport{1, {ReceptionReport{0x3512ba35, 0, 0, 0x13f6, 0x16a, 0x012fc0c8, 0x714c}}}));

  auto nack = parse_rtcp(hex("81cd0003000000013512ba3513500000"));
  ASSERT_TRUE(nack);
  EXPECT_EQ(std::get<TransportLayerNack>((*nack)[0]), (TransportLayerNack{1, 0x3512ba35, {{0x1350, 0}}}));

  auto cc = parse_rtcp(hex("8fcd0010000000013512ba350000002c00fb8a0020139fffbf787800000000000000000100000000000000"
                           "00000000010000010000000000000000000000000001000000"));
  ASSERT_TRUE(cc) << cc.error().to_string();
  const auto& feedback = std::get<TransportLayerCc>((*cc)[0]);
  EXPECT_EQ(feedback.base_sequence_number, 0);
  EXPECT_EQ(feedback.deltas.size(), 0x2cu);
  // A run of 19 received, then two status-vector chunks with one gap each (packets the loss hook dropped).
  EXPECT_EQ(std::count(feedback.deltas.begin(), feedback.deltas.end(), std::nullopt), 2);
  EXPECT_FALSE(feedback.deltas[19]);
}

TEST(Rtcp, WrittenPacketsParseBackToTheSameReports) {
  // The base sequence 65530 makes the five statuses cross 65535, and two of them are nullopt for
  // lost packets.
  TransportLayerCc cc{1, 2, 65530, -5, 9, {std::int16_t{4}, std::nullopt, std::nullopt, std::int16_t{-3}, std::int16_t{300}}};
  const std::vector<RtcpPacket> packets = {
      SenderReport{7, 0x0102030405060708ull, 90000, 10, 12000, {ReceptionReport{9, 1, -1, 5, 6, 7, 8}}},
      ReceiverReport{7, {}},
      TransportLayerNack{7, 8, {{100, 0x8001}}},
      PictureLossIndication{7, 8},
      FullIntraRequest{7, 8, {{8, 3}, {9, 4}}},
      cc,
  };
  const auto bytes = write_rtcp(packets);
  auto parsed = parse_rtcp(bytes);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // Comparing the whole vector checks every field and the order of the packets after write_rtcp.
  EXPECT_EQ(*parsed, packets);
}

TEST(Rtcp, RejectsMalformedCompounds) {
  const std::vector<Bytes> bad = {
      {},
      {0x80, 0xC9, 0x00},                                        // cut header
      {0x80, 0xC9, 0x00, 0x05, 0, 0, 0, 1},                      // length past the end
      {0x41, 0xC9, 0x00, 0x01, 0, 0, 0, 1},                      // version 1
      {0x81, 0xC9, 0x00, 0x01, 0, 0, 0, 1},                      // block missing
      {0xA0, 0xC9, 0x00, 0x01, 0, 0, 0, 9},                      // padding longer than the packet
      {0x8F, 0xCD, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 50, 0, 0, 0, 0},  // TWCC chunks missing
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_rtcp(b)) << b.size();
}

TEST(Rtcp, NackPairsCoverExactlyTheLostPackets) {
  const std::vector<std::uint16_t> lost = {65534, 65535, 0, 16, 17, 40};
  // A pair covers its PID and the 16 numbers after it. From 65534 that reaches 65535, then 0 after
  // the wrap, up to 14. So 16 opens a second pair, 17 fits in its mask, and 40 is more than 16
  // past 16.
  const auto pairs = TransportLayerNack::pairs_for(lost);
  EXPECT_EQ(pairs.size(), 3u);  // 65534 covers up to 14; 16 covers 17; 40 alone
  // Expanding the pairs gives back exactly the lost list, in the same order, wrap included.
  EXPECT_EQ((TransportLayerNack{0, 0, pairs}.sequence_numbers()), lost);
}

TEST(Rtcp, NtpTimeOfTheUnixEpochAndAHalfSecond) {
  const auto epoch = std::chrono::system_clock::time_point{};
  // 2208988800 is the number of seconds from the NTP epoch in 1900 to the Unix epoch in 1970.
  EXPECT_EQ(ntp_time(epoch), 2208988800ull << 32);
  // Half a second is 2^31 in the 32-bit fraction, which is 0x80000000.
  EXPECT_EQ(ntp_time(epoch + std::chrono::milliseconds(1500)), (2208988801ull << 32) | 0x80000000u);
  // The compact form keeps the middle 32 bits: the low 16 bits of the seconds and the high 16 bits
  // of the fraction.
  EXPECT_EQ(ntp_compact(ntp_time(epoch + std::chrono::milliseconds(1500))), ((2208988801u & 0xFFFF) << 16) | 0x8000);
}

TEST(Srtp, ProtectsForThePeerAndRejectsTampering) {
  Bytes material(media::SrtpKeys::export_length(media::SrtpProfile::Aes128CmHmacSha1_80));
  // Fills the material with 1, 2, 3 and so on. resize keeps this prefix and zero-fills any extra
  // length a profile needs.
  std::iota(material.begin(), material.end(), 1);
  for (const auto profile : {media::SrtpProfile::Aes128CmHmacSha1_80, media::SrtpProfile::AeadAes128Gcm}) {
    material.resize(media::SrtpKeys::export_length(profile));
    // The two sessions are built from the same material with opposite flags. The test relies on
    // each side's outgoing keys matching the other side's incoming keys.
    auto host = media::SrtpSession::create(*media::SrtpKeys::from_dtls_export(profile, material, false));
    auto viewer = media::SrtpSession::create(*media::SrtpKeys::from_dtls_export(profile, material, true));
    ASSERT_TRUE(host && viewer);

    RtpPacket packet;
    packet.header.ssrc = 5;
    packet.header.sequence_number = 1;
    packet.payload = Bytes(100, 0xAB);
    const Bytes clear = write_rtp(packet);
    Bytes wire = clear;
    ASSERT_TRUE((*host)->protect_rtp(wire));
    EXPECT_NE(wire, clear);
    // A retransmission reuses the sequence number and must still go out.
    Bytes again = clear;
    // Protecting a second copy with the same sequence number must succeed, because retransmissions
    // reuse sequence numbers.
    ASSERT_TRUE((*host)->protect_rtp(again));

    Bytes tampered = wire;
    // Byte 20 lies past the 12-byte header, inside the protected payload. One flipped bit must
    // fail authentication.
    tampered[20] ^= 1;
    EXPECT_FALSE((*viewer)->unprotect_rtp(tampered));
    ASSERT_TRUE((*viewer)->unprotect_rtp(wire));
    EXPECT_EQ(wire, clear);

    const std::vector<RtcpPacket> pli = {PictureLossIndication{1, 5}};
    Bytes rtcp = write_rtcp(pli);
    // RTCP is checked in the other direction, from viewer to host.
    ASSERT_TRUE((*viewer)->protect_rtcp(rtcp));
    ASSERT_TRUE((*host)->unprotect_rtcp(rtcp));
    EXPECT_EQ(*parse_rtcp(rtcp), pli);
  }
  // Ten bytes are shorter than export_length requires, so no keys are made.
  EXPECT_FALSE(media::SrtpKeys::from_dtls_export(media::SrtpProfile::Aes128CmHmacSha1_80, Bytes(10), true));
}

}  // namespace
}  // namespace quillmere_webrtc
