// The video sender through the whole chain: SRTP on the wire, NACKs answered,
// RTCP delivered in batches, sender reports, the loss hook, remote-stream feedback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <numeric>

#include "media/h264_packetizer.hpp"
#include "media/rtp_session.hpp"
#include "quillmere_webrtc/pacer.hpp"

namespace quillmere_webrtc::media {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using quillmere_base::ManualClock;

// These are the header-extension ids for the mid and the transport-wide sequence number. The bind
// below gives them to the sender, and the tests read the same ids back from each packet header.
constexpr std::uint8_t kMidExt = 4;
constexpr std::uint8_t kTwccExt = 3;

// A sample is a fixed leading byte run plus idr_size bytes of a repeating pattern, so idr_size
// alone sets the size of the last unit and with it the packet count.
Bytes access_unit(std::size_t idr_size) {
  Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
  for (std::size_t i = 0; i < idr_size; ++i) au.push_back(static_cast<std::uint8_t>(i * 13 + 7));
  return au;
}

// The session is wired to the default interceptor chain and a pacer on a manual clock. Every
// datagram the host emits is kept, still protected, in wire, and the tests decode it afresh with
// the viewer's keys.
struct SessionFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<Bytes> wire;  // datagrams the host sent, still protected
  std::shared_ptr<RtpSession> session;
  std::shared_ptr<VideoSender> sender;
  // The material has the profile's export length and is filled 7, 8, 9… by iota. The host derives
  // its keys with false and the viewer with true, and the two must pair up for rtp() and rtcp() to
  // unprotect anything.
  Bytes material = Bytes(SrtpKeys::export_length(SrtpProfile::Aes128CmHmacSha1_80));
  std::unique_ptr<SrtpSession> viewer;  // the far end's keys
  asio::io_context io;

  SessionFixture() {
    InterceptorRegistry registry;
    register_default_interceptors(registry, std::make_shared<pacer::PacerBuilder>(pacer::Pacer::create(clock)), clock);
    session = *RtpSession::create(clock, registry, [this](std::span<const std::uint8_t> d) {
      wire.emplace_back(d.begin(), d.end());
      return true;
    });
    std::iota(material.begin(), material.end(), 7);
    EXPECT_TRUE(session->start_srtp(*SrtpKeys::from_dtls_export(SrtpProfile::Aes128CmHmacSha1_80, material, false)));
    viewer = viewer_srtp();
    sender = session->add_video_sender();
    // Payload type 102 and mid "0", with nack, PLI and transport-cc feedback enabled for this
    // stream.
    EXPECT_TRUE(session->bind_video_sender(sender, {102, "0", kMidExt, kTwccExt, {"nack", "nack pli", "transport-cc"}}));
  }

  void run(std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(io, std::move(body), asio::detached);
    // restart() is needed because an io_context whose run() has returned stays stopped; a later
    // run() would return without running the coroutine.
    io.restart();
    io.run();
  }
  void write(const Bytes& au, std::chrono::nanoseconds duration = 40ms) {
    run([&]() -> asio::awaitable<void> {
      auto written = co_await sender->write_sample(au, duration);
      EXPECT_TRUE(written) << written.error().to_string();
    });
  }
  std::vector<RtcpPacket> read() {
    std::vector<RtcpPacket> batch;
    run([&]() -> asio::awaitable<void> {
      auto got = co_await sender->read_rtcp();
      // The batch stays empty when read_rtcp() fails, so a failed read looks the same as no batch.
      if (got) batch = std::move(*got);
    });
    return batch;
  }
  std::unique_ptr<SrtpSession> viewer_srtp() {
    return std::move(*SrtpSession::create(*SrtpKeys::from_dtls_export(SrtpProfile::Aes128CmHmacSha1_80, material, true)));
  }
  // What a viewer would see of the wire from datagram `from` on (a fresh
  // context each time, so retransmissions are not replays): RTP packets and RTCP compounds.
  std::vector<RtpPacket> rtp(std::size_t from = 0) {
    std::vector<RtpPacket> out;
    auto receiver = viewer_srtp();
    for (std::size_t i = from; i < wire.size(); ++i) {
      Bytes d = wire[i];
      if (looks_like_rtcp(d)) continue;
      EXPECT_TRUE(receiver->unprotect_rtp(d));
      out.push_back(*parse_rtp(d));
    }
    return out;
  }
  // There is one entry per RTCP compound on the wire, in send order, decoded with a fresh viewer
  // context.
  std::vector<std::vector<RtcpPacket>> rtcp() {
    std::vector<std::vector<RtcpPacket>> out;
    auto receiver = viewer_srtp();
    for (Bytes d : wire) {
      if (!looks_like_rtcp(d)) continue;
      EXPECT_TRUE(receiver->unprotect_rtcp(d));
      out.push_back(*parse_rtcp(d));
    }
    return out;
  }
  // The packets are serialised and protected as one compound with the viewer's context, then
  // handed to the session as if they had arrived from the network.
  void viewer_sends(const std::vector<RtcpPacket>& packets) {
    Bytes d = write_rtcp(packets);
    ASSERT_TRUE(viewer->protect_rtcp(d));
    session->receive(d);
  }
};

TEST_F(SessionFixture, SamplesGoOutAsRtpWithMarkerTimestampsAndExtensions) {
  const Bytes key = access_unit(3000), delta = access_unit(500);
  write(key);
  write(delta);
  // Both frames are decoded together, so the checks below also cover the boundary between them.
  const auto packets = rtp();
  ASSERT_GE(packets.size(), 5u);

  std::vector<Bytes> first_frame;
  std::uint32_t first_ts = packets[0].header.timestamp;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& h = packets[i].header;
    EXPECT_EQ(h.payload_type, 102);
    EXPECT_EQ(h.ssrc, sender->ssrc());
    EXPECT_EQ(h.sequence_number, static_cast<std::uint16_t>(packets[0].header.sequence_number + i));
    const auto* twcc = h.extension(kTwccExt);
    ASSERT_NE(twcc, nullptr);
    // The transport-wide number is two big-endian bytes. It counts from 0 across both frames, one
    // per packet.
    EXPECT_EQ(twcc->value[0] << 8 | twcc->value[1], static_cast<int>(i));
    EXPECT_EQ(h.extension(kMidExt)->value, Bytes{'0'});
    // A packet ends its frame when the next packet has a new timestamp or there is no next packet;
    // only that packet may carry the marker.
    const bool last_of_frame = i + 1 == packets.size() || packets[i + 1].header.timestamp != h.timestamp;
    EXPECT_EQ(h.marker, last_of_frame) << i;
    if (h.timestamp == first_ts) first_frame.push_back(packets[i].payload);
  }
  EXPECT_EQ(packets.back().header.timestamp - first_ts, 3600u);  // 40 ms at 90 kHz
  // The first frame's payloads equal the packetizer's output for the same sample, with no
  // reordering and no extra packets.
  EXPECT_EQ(first_frame, packetize_h264(key));
}

TEST_F(SessionFixture, TimestampsFollowTheSumOfDurationsWithoutDrift) {
  const Bytes au = access_unit(10);
  // Sixty intervals of 16,666,667 ns sum to 1,000,000,020 ns, which is 90,000 ticks at 90 kHz
  // between the first and last sample.
  for (int i = 0; i < 61; ++i) write(au, std::chrono::nanoseconds(16'666'667));
  const auto packets = rtp();
  EXPECT_EQ(packets.back().header.timestamp - packets.front().header.timestamp, 90000u);
}

TEST_F(SessionFixture, NackIsAnsweredWithTheSamePacketsOnTheSameSsrc) {
  write(access_unit(4000));
  const auto sent = rtp();
  ASSERT_GE(sent.size(), 4u);
  const std::size_t before = wire.size();
  // The NACK asks for the second and fourth packets only, with its pairs built from those two
  // sequence numbers.
  viewer_sends({TransportLayerNack{1, sender->ssrc(),
                                   TransportLayerNack::pairs_for(std::vector<std::uint16_t>{
                                       sent[1].header.sequence_number, sent[3].header.sequence_number})}});
  io.restart();
  io.run();  // retransmissions run on the stream's executor
  const auto resent = rtp(before);
  ASSERT_EQ(resent.size(), 2u);
  // Byte-identical serialisation means the same SSRC, sequence number, timestamp, extensions and
  // payload, not a renumbered copy.
  EXPECT_EQ(write_rtp(resent[0]), write_rtp(sent[1]));
  EXPECT_EQ(write_rtp(resent[1]), write_rtp(sent[3]));

  // A NACK for another stream or for packets long gone sends nothing.
  viewer_sends({TransportLayerNack{1, sender->ssrc() + 1, {{sent[0].header.sequence_number, 0}}},
                TransportLayerNack{1, sender->ssrc(), {{static_cast<std::uint16_t>(sent[0].header.sequence_number - 500), 0}}}});
  io.restart();
  io.run();
  // The count is still two: neither the foreign SSRC nor a sequence number 500 behind the first
  // packet produced a datagram.
  EXPECT_EQ(rtp(before).size(), 2u);
}

TEST_F(SessionFixture, ReaderGetsBatchesAboutItsStreamAndEndsWhenStopped) {
  const std::uint32_t ssrc = sender->ssrc();
  // A report about another SSRC is filtered out and never reaches this sender's reader.
  viewer_sends({ReceiverReport{1, {ReceptionReport{ssrc + 1, 0, 0, 10, 0, 0, 0}}}});  // not ours
  viewer_sends({ReceiverReport{1, {ReceptionReport{ssrc, 3, 1, 10, 0, 0x1234, 0x10}}}, PictureLossIndication{1, ssrc}});
  viewer_sends({FullIntraRequest{1, 0, {{ssrc, 1}}}});
  // Each received compound becomes one batch: the report and PLI arrive together, and the FIR
  // comes in a batch of its own.
  auto batch = read();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(std::get<ReceiverReport>(batch[0]).reports[0].last_sender_report, 0x1234u);
  EXPECT_TRUE(std::holds_alternative<PictureLossIndication>(batch[1]));
  batch = read();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FullIntraRequest>(batch[0]));

  // A garbled packet is dropped, not delivered.
  Bytes garbage = {0x80, 0xC9, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  // This packet goes in without SRTP protection, and no batch may come of it: the read started
  // below must stay pending.
  session->receive(garbage);

  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto got = co_await sender->read_rtcp();  // waits until stop() below
        ended = !got && got.error().kind == RtpError::Kind::Closed;
      },
      asio::detached);
  io.restart();
  // poll() runs only handlers that are ready, so the read stays suspended and ended must still be
  // false here.
  io.poll();
  EXPECT_FALSE(ended);
  sender->stop();
  io.restart();
  io.run();
  EXPECT_TRUE(ended);
  // Writes after stop() fail with Closed as well.
  run([&]() -> asio::awaitable<void> {
    auto written = co_await sender->write_sample(access_unit(10), 40ms);
    EXPECT_EQ(written.error().kind, RtpError::Kind::Closed);
  });
}

TEST_F(SessionFixture, SenderReportsCarryWallClockAndCountsOncePerSecond) {
  const auto wall = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);
  // The wall time set here is what the report's NTP field must carry. The monotonic time is
  // advanced separately to make a report due.
  clock->set_wall(wall);
  session->poll();  // nothing sent yet: no report
  EXPECT_TRUE(rtcp().empty());
  write(access_unit(2000));
  const auto packets = rtp();
  std::uint32_t octets = 0;
  // The octet count covers payload bytes only; headers are not included.
  for (const auto& p : packets) octets += static_cast<std::uint32_t>(p.payload.size());
  clock->advance(1s);
  clock->set_wall(wall + 1s);
  session->poll();
  clock->advance(500ms);
  // Half a second after the first report is too soon for another, so exactly one compound is on
  // the wire.
  session->poll();  // too soon for the next one
  const auto reports = rtcp();
  ASSERT_EQ(reports.size(), 1u);
  const auto& sr = std::get<SenderReport>(reports[0][0]);
  EXPECT_EQ(sr.ssrc, sender->ssrc());
  EXPECT_EQ(sr.ntp_time, ntp_time(wall + 1s));
  EXPECT_EQ(sr.packet_count, packets.size());
  EXPECT_EQ(sr.octet_count, octets);
  // The RTP time is the first packet's timestamp plus one second of the 90 kHz clock, which is
  // 90,000 ticks.
  EXPECT_EQ(sr.rtp_time, packets[0].header.timestamp + 90000);
}

TEST_F(SessionFixture, DropHookLosesTheChosenShareButNackStillRecovers) {
  // A share of 0.05 is dropped, and the counts below show the share is exact rather than random:
  // out of N packets, N / 20 go missing.
  sender->drop_outgoing(0.05);
  write(access_unit(200 * 1186));
  const auto packets = rtp();
  const std::size_t expected = packetize_h264(access_unit(200 * 1186)).size();
  EXPECT_EQ(packets.size(), expected - expected / 20);
  std::vector<std::uint16_t> missing;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    // This walks each gap in the sequence numbers; uint16 arithmetic lets a gap that crosses 65535
    // wrap to 0.
    for (std::uint16_t s = packets[i - 1].header.sequence_number + 1; s != packets[i].header.sequence_number; ++s) {
      missing.push_back(s);
    }
  }
  EXPECT_EQ(missing.size(), expected / 20);
  sender->drop_outgoing(0);
  const std::size_t before = wire.size();
  // With the hook off, the NACK gets exactly one retransmission for each missing number.
  viewer_sends({TransportLayerNack{1, sender->ssrc(), TransportLayerNack::pairs_for(missing)}});
  io.restart();
  io.run();
  EXPECT_EQ(rtp(before).size(), missing.size());
}

// The pacer in the connection's chain: a 60-packet keyframe at 2 Mbps leaves
// over about 115 ms, measured where packets reach the transport.
TEST(PacedSession, KeyframeBurstAtTwoMegabitLeavesOverAbout115ms) {
  auto clock = std::make_shared<ManualClock>();
  // The pacer's sleep advances the manual clock and returns at once, so paced time passes with no
  // real waiting and the sent times are exact.
  auto pacer = pacer::Pacer::create(clock, [clock](std::chrono::nanoseconds d) -> asio::awaitable<void> {
    clock->advance(d);
    co_return;
  });
  pacer->set_rate(2'000'000);
  InterceptorRegistry registry;
  register_default_interceptors(registry, std::make_shared<pacer::PacerBuilder>(pacer), clock);
  std::vector<quillmere_base::Clock::TimePoint> sent;
  auto session = *RtpSession::create(clock, registry, [&](std::span<const std::uint8_t>) {
    sent.push_back(clock->now());
    return true;
  });
  Bytes material(SrtpKeys::export_length(SrtpProfile::Aes128CmHmacSha1_80), 3);
  ASSERT_TRUE(session->start_srtp(*SrtpKeys::from_dtls_export(SrtpProfile::Aes128CmHmacSha1_80, material, false)));
  auto sender = session->add_video_sender();
  ASSERT_TRUE(session->bind_video_sender(sender, {102, "0", kMidExt, kTwccExt, {"nack"}}));

  // One NAL unit that fragments into exactly 60 packets of 1,188 payload bytes.
  const Bytes au = access_unit(60 * (kMaxRtpPayload - 2) - 1);
  ASSERT_EQ(packetize_h264(au).size(), 60u + 1);  // the parameter sets go first, in a STAP-A
  const auto start = clock->now();
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await sender->write_sample(au, 40ms)); },
                 asio::detached);
  io.run();
  // 61 datagrams are expected: one STAP-A and 60 fragments, each timestamped when it reached the
  // transport.
  ASSERT_EQ(sent.size(), 61u);
  // Each 1,200-byte packet books 1.92 ms at 5 Mbps; the last slot of the
  // FU-A burst starts after the small STAP-A and 59 full packets, 5 ms early.
  const auto stap_a = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>((packetize_h264(au)[0].size() + 12) * 8 / 5e6));
  using Ms = std::chrono::duration<double, std::milli>;
  EXPECT_NEAR(Ms(sent.back() - start).count(), Ms(stap_a + 59 * 1920us - 5ms).count(), 0.01);
  // next() is when the pacer's next slot opens, which is after the STAP-A and all 60 full slots.
  EXPECT_NEAR(Ms(*pacer->next() - start).count(), Ms(stap_a + 60 * 1920us).count(), 0.01);
  // 60 × 1.92 ms is already 115.2 ms, so with the STAP-A's slot added this stays above 115 ms.
  EXPECT_GT(Ms(*pacer->next() - start).count(), 115.0);
}

// Remote streams (the host receives none today, but the chain serves any).
TEST(RemoteStreamFeedback, GapsAreNackedAndReportedAndArrivalsFedBack) {
  auto clock = std::make_shared<ManualClock>();
  InterceptorRegistry registry;
  // No pacer is given, since this chain only serves a remote stream.
  register_default_interceptors(registry, nullptr, clock);
  auto chain = *registry.build("remote");
  // The capture keeps every RTCP packet the chain writes, so the feedback can be inspected after
  // poll().
  struct Capture : RtcpWriter {
    std::vector<RtcpPacket> sent;
    RtpResult<void> write(std::span<const RtcpPacket> packets) override {
      sent.insert(sent.end(), packets.begin(), packets.end());
      return {};
    }
  };
  struct Sink : RtpReader {
    int count = 0;
    void read(const RtpPacket&, MediaTime) override { ++count; }
  };
  auto capture = std::make_shared<Capture>();
  auto sink = std::make_shared<Sink>();
  chain->bind_rtcp_writer(capture);
  // SSRC 0xABC, payload type 96 at 90 kHz, with NACK on and transport-wide numbers in extension 5,
  // the same id that is set on each packet below.
  StreamInfo info{"v", 0xABC, 96, "video/H264", 90000, {"nack"}, 5, std::nullopt};
  auto reader = chain->bind_remote_stream(info, sink);

  for (std::uint16_t seq : {65530, 65531, 65533, 0, 1}) {  // 65532, 65534, 65535 lost
    RtpPacket p;
    p.header.ssrc = 0xABC;
    p.header.sequence_number = seq;
    // The sum is taken in int and cut to a byte. For seq 0: 0 − 65530 + 10 = −65520, which is 16
    // mod 256.
    const std::uint8_t twcc[] = {0, static_cast<std::uint8_t>(seq - 65530 + 10)};  // 10, 11, 13, 16, 17
    p.header.set_extension(5, twcc);
    reader->read(p, clock->now());
    clock->advance(1ms);
  }
  // Gaps do not hold packets back; all five reach the sink.
  EXPECT_EQ(sink->count, 5);
  // poll() at the current time is what produces the NACK, the receiver report and the
  // transport-wide feedback checked below.
  chain->poll(clock->now());

  std::vector<std::uint16_t> nacked;
  const ReceptionReport* block = nullptr;
  const TransportLayerCc* cc = nullptr;
  for (const auto& p : capture->sent) {
    if (auto* n = std::get_if<TransportLayerNack>(&p)) nacked = n->sequence_numbers();
    if (auto* rr = std::get_if<ReceiverReport>(&p)) block = &rr->reports.at(0);
    if (auto* c = std::get_if<TransportLayerCc>(&p)) cc = c;
  }
  EXPECT_EQ(nacked, (std::vector<std::uint16_t>{65532, 65534, 65535}));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->ssrc, 0xABCu);
  EXPECT_EQ(block->total_lost, 3);
  // The extended highest sequence number counts one wrap: sequence 1 after 65535 becomes 65536 +
  // 1.
  EXPECT_EQ(block->last_sequence_number, 65536u + 1);
  // Eight packets were expected (65530 through extended 65537) and 3 were lost, so fraction lost
  // is 3 × 256 / 8 = 96.
  EXPECT_EQ(block->fraction_lost, 3 * 256 / 8);
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->media_ssrc, 0xABCu);
  ASSERT_EQ(cc->deltas.size(), 8u);  // 10 to 17
  // Transport numbers 12, 14 and 15 never arrived, so their deltas are empty.
  EXPECT_EQ(std::count(cc->deltas.begin(), cc->deltas.end(), std::nullopt), 3);
}

}  // namespace
}  // namespace quillmere_webrtc::media
