// The viewer side's link record and H.264 receiver.
#include <gtest/gtest.h>

#include "quillmere_base/log.hpp"
#include "quillmere_network/h264_receiver.hpp"
#include "quillmere_network/link_stats.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere_network;
using h264_receiver::H264Receiver;
using Bytes = std::vector<std::uint8_t>;

// The RTT is given in microseconds and read back in milliseconds, so 12,345 µs becomes 12.345. A
// fresh record and a reset record both equal the default LinkRecord, whose route is unknown.
TEST(LinkStats, RecordsAndResets) {
  link_stats::LinkStats stats;
  EXPECT_EQ(stats.snapshot(), link_stats::LinkRecord{});
  EXPECT_EQ(stats.snapshot().route, link_stats::kRouteUnknown);
  stats.record_rtt_us(12'345);
  stats.record_receive_window(7, 9);
  stats.set_route(link_stats::kRouteRelay);
  EXPECT_EQ(stats.snapshot(), (link_stats::LinkRecord{12.345, 7, 9, link_stats::kRouteRelay}));
  stats.reset();
  EXPECT_EQ(stats.snapshot(), link_stats::LinkRecord{});
}

const Bytes kIdr = {0x65, 0xAA, 0xBB};
const Bytes kSps = {0x67, 0x42};
const Bytes kSlice = {0x41, 0x01};

// Builds the expected output: each NAL unit is placed behind a four-byte 0,0,0,1 start code.
Bytes annex_b(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The time point is moved by hand, so the gap and keyframe-request timings below are exact. Both
// push and poll pass the current time.
struct Receiver {
  H264Receiver rx;
  quillmere_base::Clock::TimePoint now{};
  void push(std::uint16_t seq, bool marker, const Bytes& payload) { rx.push(seq, marker, payload, now); }
  std::optional<h264_receiver::AccessUnit> poll() { return rx.poll(now); }
};

TEST(H264Receiver, ReassemblesSingleStapAndFragmentedUnitsInSequenceOrder) {
  Receiver r;
  // STAP-A with SPS and IDR start, then the rest of the unit in FU-A; packets arrive out of order.
  const Bytes stap = {24, 0, 2, 0x67, 0x42, 0, 3, 0x65, 0xAA, 0xBB};
  const Bytes fu_start = {0x7C, 0x85, 1, 2};  // NRI 3, FU-A; start, type 5
  const Bytes fu_end = {0x7C, 0x45, 3};       // end
  r.push(65534, false, stap);
  r.push(0, true, fu_end);  // held across the wrap
  // Nothing is released yet, because seq 65535 is still missing between 65534 and 0.
  EXPECT_FALSE(r.poll());
  r.push(65535, false, fu_start);
  auto unit = r.poll();
  ASSERT_TRUE(unit);
  EXPECT_TRUE(unit->keyframe);
  // The two FU-A fragments rebuild one unit, 0x65 followed by payload 1, 2, 3. The marker on seq 0
  // closes the access unit that began with the STAP packet.
  EXPECT_EQ(unit->data, annex_b({kSps, kIdr, {0x65, 1, 2, 3}}));

  r.push(1, true, kSlice);
  r.push(65535, true, kSlice);  // late: dropped
  unit = r.poll();
  ASSERT_TRUE(unit);
  EXPECT_FALSE(unit->keyframe);
  EXPECT_EQ(unit->data, annex_b({kSlice}));
  EXPECT_FALSE(r.poll());
}

TEST(H264Receiver, AGapOpenFor120msIsSkippedWithAKeyframeRequestUnderBackOff) {
  Receiver r;
  r.push(10, true, kSlice);
  ASSERT_TRUE(r.poll());
  r.push(12, true, kSlice);  // 11 is missing
  r.push(13, false, kSlice);
  // A gap that has been open for 119 ms is still waited on; at 120 ms it is skipped.
  r.now += 119ms;
  EXPECT_FALSE(r.poll());
  EXPECT_FALSE(r.rx.keyframe_request_due(r.now));
  r.now += 1ms;
  auto unit = r.poll();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->data, annex_b({kSlice}));  // 12 after the skip
  EXPECT_EQ(r.rx.skips(), 1u);

  // The request due times after the skip are 0, 500, 1500, 3500 and 5500 ms, gaps of 500 ms, 1 s,
  // then 2 s, and 2 s again.
  EXPECT_TRUE(r.rx.keyframe_request_due(r.now));
  EXPECT_FALSE(r.rx.keyframe_request_due(r.now + 499ms));
  EXPECT_TRUE(r.rx.keyframe_request_due(r.now + 500ms));
  EXPECT_FALSE(r.rx.keyframe_request_due(r.now + 1499ms));
  EXPECT_TRUE(r.rx.keyframe_request_due(r.now + 1500ms));    // 1 s after
  EXPECT_TRUE(r.rx.keyframe_request_due(r.now + 3500ms));    // 2 s after
  EXPECT_FALSE(r.rx.keyframe_request_due(r.now + 5499ms));   // never more than 2 s
  EXPECT_TRUE(r.rx.keyframe_request_due(r.now + 5500ms));

  // A keyframe ends the requests.
  r.push(14, true, kIdr);
  ASSERT_TRUE(r.poll());  // 13 and 14 make one unit
  EXPECT_FALSE(r.rx.keyframe_request_due(r.now + 10s));
}

TEST(H264Receiver, TooManyHeldPacketsSkipAheadAtOnce) {
  Receiver r;
  r.push(0, true, kSlice);
  ASSERT_TRUE(r.poll());
  // This pushes kMaxHeld + 1 packets (seq 2 through kMaxHeld + 2) behind the missing seq 1.
  // Passing the held limit skips at once, with no 120 ms wait, and every held packet then comes
  // out as its own unit.
  for (std::size_t seq = 2; seq <= H264Receiver::kMaxHeld + 2; ++seq) r.push(static_cast<std::uint16_t>(seq), true, kSlice);
  EXPECT_EQ(r.rx.skips(), 1u);
  int units = 0;
  while (r.poll()) ++units;
  EXPECT_EQ(units, static_cast<int>(H264Receiver::kMaxHeld) + 1);
}

// The packet that fails to depacketise is dropped and logged, and the next packet is still
// delivered.
TEST(H264Receiver, APayloadThatDoesNotDepacketiseIsSkippedAndLogged) {
  quillmere_base::log::Capture logs;
  Receiver r;
  r.push(1, false, {0x7C, 0x05, 9});  // FU-A middle without its start
  r.push(2, true, kSlice);
  auto unit = r.poll();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->data, annex_b({kSlice}));
  EXPECT_TRUE(logs.contains("depacketize skipped: FU-A fragment without its start"));
}

// A three-byte start code is enough, and an SPS found anywhere after a start code marks a
// keyframe. Bytes with no start code are not a keyframe, even when they begin like IDR or SPS
// units.
TEST(H264Receiver, KeyframesAreIdrOrSpsAfterAStartCode) {
  EXPECT_TRUE(H264Receiver::is_keyframe(Bytes{0, 0, 1, 0x65}));
  EXPECT_TRUE(H264Receiver::is_keyframe(annex_b({kSlice, kSps})));
  EXPECT_FALSE(H264Receiver::is_keyframe(annex_b({kSlice})));
  EXPECT_FALSE(H264Receiver::is_keyframe(Bytes{0x65, 0x67}));
}

}  // namespace
