/*
 * Exercises the latency marks shared across the process, the byte layout and placement of the SEI
 * unit, its round trip from host to viewer, and the rounding of the percentile helper.
 */
#include "quillmere_protocol/latency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quillmere_test/hex.hpp"

using namespace quillmere_protocol::latency;

// Each test runs in its own process under ctest, so the process-wide marks start empty.
TEST(LatencyClock, MarksNeedAnInputAndExpireAfterTheirAge) {
  EXPECT_FALSE(recent_input_mark(500'000));
  // A note with viewer time 0 records nothing.
  note_input(0);
  EXPECT_FALSE(recent_input_mark(500'000));
  note_input(42);
  auto mark = recent_input_mark(UINT64_MAX);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->viewer_us, 42u);
  EXPECT_LE(mark->applied_us, now_us());
  // A mark exactly max_age old still counts, one microsecond older does not.
  const std::uint64_t applied = mark->applied_us;
  // A mark applied exactly max_age ago is still returned, and one a microsecond older is not.
  EXPECT_EQ(recent_input_mark(500'000, applied + 500'000), mark);
  EXPECT_FALSE(recent_input_mark(500'000, applied + 500'001));
  EXPECT_EQ(recent_input_mark(0, applied), mark);
  EXPECT_FALSE(recent_input_mark(0, applied + 1));
}

TEST(LatencyClock, AnInputIsBeingAppliedFromItsBeginUntilItsNoteAndTheNoteWakesListeners) {
  int woken = 0;
  auto listener = on_input_noted([&] { ++woken; });
  // Nothing is being applied until begin_input is called.
  EXPECT_FALSE(input_being_applied(10'000));
  begin_input();
  const std::uint64_t begun = now_us();
  EXPECT_TRUE(input_being_applied(10'000));
  // An injection that hangs does not hold the capture for ever.
  EXPECT_FALSE(input_being_applied(10'000, begun + 10'001));
  note_input(0);  // an input without a mark ends its application but wakes nobody
  EXPECT_FALSE(input_being_applied(10'000));
  EXPECT_EQ(woken, 0);

  begin_input();
  note_input(7);
  EXPECT_FALSE(input_being_applied(10'000));
  EXPECT_EQ(woken, 1);
  // Dropping the handle returned by on_input_noted unregisters the listener, so the next note
  // leaves the count at 1.
  listener.reset();
  note_input(8);
  EXPECT_EQ(woken, 1);
}

TEST(LatencySei, ByteLayoutWithAndWithoutEmulationPrevention) {
  const std::string id = "51 75 69 6C 6C 6D 65 72 65 4C 61 74 65 6E 63 79";  // "QuillmereLatency"
  const auto small = latency_sei_nal({1, 0});
  // 41 bytes: the 37 of the plain layout plus four escape bytes, since each 03 is placed after two
  // zeros in the viewer time and host delay.
  EXPECT_EQ(to_hex(small), "00 00 00 01 06 05 1D " + id + " 01 00 00 03 00 00 03 00 00 03 00 01 00 00 03 00 00 80");
  EXPECT_EQ(small.size(), 41u);

  const auto plain = latency_sei_nal({0x0102030405060708, 0x0A0B0C0D});
  EXPECT_EQ(to_hex(plain), "00 00 00 01 06 05 1D " + id + " 01 01 02 03 04 05 06 07 08 0A 0B 0C 0D 80");
  // 37 bytes: five of start code and header, two of type and size, 29 of payload and one stop
  // byte.
  EXPECT_EQ(plain.size(), 37u);
}

TEST(LatencySei, LandsRightBeforeTheFirstSlice) {
  const std::vector<std::uint8_t> sei = {0xEE, 0xEE};
  struct Case {
    const char* name;
    const char* au;
    const char* expected;
  };
  const Case cases[] = {
      {"after SPS and PPS", "00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 65 CC",
       "00 00 00 01 67 AA 00 00 00 01 68 BB EE EE 00 00 00 01 65 CC"},
      {"three-byte start code at 0", "00 00 01 41 CC", "EE EE 00 00 01 41 CC"},
      {"four-byte start code at 0", "00 00 00 01 41 CC", "EE EE 00 00 00 01 41 CC"},
      {"three-byte start code later", "00 00 01 67 AA 00 00 01 65 CC", "00 00 01 67 AA EE EE 00 00 01 65 CC"},
      {"no slice", "00 00 00 01 67 AA", "00 00 00 01 67 AA EE EE"},
      {"shorter than four bytes", "00 00 01", "00 00 01 EE EE"},
  };
  for (const auto& c : cases) {
    auto au = hex(c.au);
    insert_before_first_slice(au, sei);
    EXPECT_EQ(to_hex(au), c.expected) << c.name;
  }
}

TEST(LatencySei, TheViewerFindsTheMarkTheHostInserted) {
  // The all-zero and all-ones marks test both ends of escaping and unescaping.
  for (const LatencyMark mark : {LatencyMark{1, 0}, LatencyMark{0x0102030405060708, 0x0A0B0C0D},
                                 LatencyMark{0, 0}, LatencyMark{UINT64_MAX, UINT32_MAX}}) {
    auto au = hex("00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 65 CC");
    insert_before_first_slice(au, latency_sei_nal(mark));
    EXPECT_EQ(find_latency_sei(au), mark);
  }
  EXPECT_FALSE(find_latency_sei(hex("00 00 00 01 65 CC")));
  // A latency SEI after the first slice belongs to no frame we know.
  auto late = hex("00 00 00 01 65 CC");
  const auto sei = latency_sei_nal({7, 7});
  late.insert(late.end(), sei.begin(), sei.end());
  EXPECT_FALSE(find_latency_sei(late));
}

TEST(LatencyPercentiles, MedianAndP95RoundHalfAwayFromZero) {
  std::vector<std::uint64_t> none;
  EXPECT_EQ(percentiles_ms(none), std::make_pair(0.0, 0.0));
  std::vector<std::uint64_t> one = {2500};
  EXPECT_EQ(percentiles_ms(one), std::make_pair(2.5, 2.5));
  std::vector<std::uint64_t> two = {1000, 3000};
  // With two samples, 0.5 × 1 rounds up to index 1, so the median is 3.0 rather than 2.0.
  EXPECT_EQ(percentiles_ms(two), std::make_pair(3.0, 3.0));
  std::vector<std::uint64_t> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(i * 1000);
  std::shuffle(ten.begin(), ten.end(), std::mt19937(7));
  // After sorting, index 5 (6000) and index 9 (10000) give 6.0 and 10.0.
  EXPECT_EQ(percentiles_ms(ten), std::make_pair(6.0, 10.0));
}
