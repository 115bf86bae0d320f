// Rate control replayed on a manual clock: receiver reports, NACKs and time
// in, bitrates and resolution steps out.
#include <gtest/gtest.h>

#include <vector>

#include "quillmere_base/log.hpp"
#include "quillmere_network/rate_control.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere_network::rate_control;
using quillmere_base::ManualClock;
using quillmere_webrtc::NackPair;
using quillmere_webrtc::ReceptionReport;
using quillmere_webrtc::TransportLayerNack;

ReceptionReport report(std::uint32_t highest, std::uint8_t fraction_lost = 0) {
  ReceptionReport r;
  r.last_sequence_number = highest;
  r.fraction_lost = fraction_lost;
  return r;
}

TransportLayerNack nack_of(std::initializer_list<NackPair> pairs) {
  TransportLayerNack n;
  n.nacks = pairs;
  return n;
}

// A RateLoop over recording hooks.
struct Session {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::uint32_t ceiling = 8'000'000;
  std::optional<std::uint8_t> profile;
  std::vector<std::optional<std::uint32_t>> rates;
  std::vector<bool> reductions;
  std::shared_ptr<RateLoop> loop;

  explicit Session(std::optional<std::uint8_t> mode = std::nullopt, std::uint32_t ceiling_bps = 8'000'000)
      : ceiling(ceiling_bps), profile(mode) {
    RateHooks hooks;
    hooks.bitrate_ceiling = [this] { return std::pair{ceiling, std::optional<std::uint32_t>()}; };
    hooks.set_rate = [this](std::optional<std::uint32_t> bps) { rates.push_back(bps); };
    hooks.reduce = [this](bool on) { reductions.push_back(on); };
    if (profile) hooks.profile = [this] { return *profile; };
    loop = RateLoop::create(std::move(hooks), nullptr, clock);
  }

  // One clean report per second, `packets` after the previous one.
  std::uint32_t seq = 1000;
  void clean_report(std::uint32_t packets = 100, Duration after = 1s) {
    clock->advance(after);
    seq += packets;
    loop->receiver_report(report(seq));
  }
};

TEST(RateLoop, StartsAtTheCeilingOnLanAndAtTheModesMaximumElsewhere) {
  struct Case {
    std::optional<std::uint8_t> profile;
    std::uint32_t ceiling;
    bool lan;
    std::uint32_t start;
  };
  const Case cases[] = {
      {std::nullopt, 20'000'000, true, 20'000'000}, {0, 8'000'000, false, 1'500'000},
      {1, 8'000'000, false, 4'000'000},             {2, 8'000'000, false, 6'000'000},
      {3, 8'000'000, false, 8'000'000},             {3, 20'000'000, false, 12'000'000},
      {std::nullopt, 8'000'000, false, 6'000'000},  {2, 2'000'000, false, 2'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "profile " << (c.profile ? int(*c.profile) : -1) << " ceiling " << c.ceiling
                                    << " lan " << c.lan);
    Session s(c.profile, c.ceiling);
    quillmere_base::log::Capture logs;
    s.loop->start(c.lan);
    EXPECT_EQ(s.rates, (std::vector<std::optional<std::uint32_t>>{c.start}));
    EXPECT_EQ(s.reductions, std::vector<bool>{false});
    EXPECT_EQ(s.loop->bitrate_bps(), c.start);
    EXPECT_TRUE(logs.contains("video bitrate starts at " + std::to_string(c.start / 1000) + " kbps"));
  }
}

TEST(RateLoop, TheFirstReportOnlyRecordsAndTheSecondGivesTheFirstEstimate) {
  Session s;
  s.loop->start(false);  // 6,000,000
  s.clean_report();
  EXPECT_EQ(s.rates.size(), 1u);
  s.clean_report();
  EXPECT_EQ(s.rates.back(), 7'500'000u);  // +25 % in start-up, under the 8 Mbps ceiling
}

TEST(RateLoop, LossAtTheThresholdKeepsTheBitrateAndMoreLossCutsIt) {
  // 5 of 50 packets NACKed: loss 0.1 is not above the threshold and not clean either.
  Session s;
  s.loop->start(false);
  s.clean_report();
  s.loop->nack(nack_of({{100, 0b1111}}));  // 100..104
  s.clean_report(50);
  EXPECT_EQ(s.loop->bitrate_bps(), 6'000'000u);
  EXPECT_EQ(s.rates.size(), 1u);

  // Loss 0.5 multiplies by 0.75; loss 1.0 or more halves.
  s.loop->nack(nack_of({{200, 0xFFFF}, {300, 0xFFFF}, {400, 0xFFFF}, {500, 0x00FF}}));  // 17+17+17+9 = 60
  s.clean_report(120);
  EXPECT_EQ(s.loop->bitrate_bps(), 4'500'000u);
  s.loop->nack(nack_of({{600, 0xFFFF}, {700, 0xFFFF}}));  // 34 of 20
  s.clean_report(20);
  EXPECT_EQ(s.loop->bitrate_bps(), 2'250'000u);
}

TEST(RateLoop, NacksBeforeTheFirstReportCountTowardsTheSecond) {
  Session s;
  s.loop->start(false);
  s.loop->nack(nack_of({{7, 0xFFFF}, {30, 0xFFFF}, {60, 0x0FFF}}));  // 17+17+13 = 47 distinct
  s.loop->nack(nack_of({{7, 0x0001}}));                             // repeats count once
  s.clean_report();
  s.clean_report(94);  // 47 / 94 = 0.5
  EXPECT_EQ(s.loop->bitrate_bps(), 4'500'000u);
}

TEST(RateLoop, ASpanOutOfRangeGivesNoEstimateAndDropsItsNacks) {
  Session s;
  s.loop->start(false);
  s.clean_report();
  s.loop->nack(nack_of({{1, 0xFFFF}}));
  s.clock->advance(1s);
  s.loop->receiver_report(report(s.seq - 5));  // went backwards
  EXPECT_EQ(s.rates.size(), 1u);
  s.seq -= 5;
  s.clean_report(0);  // a span of 0
  EXPECT_EQ(s.rates.size(), 1u);
  s.clean_report(70'000);
  EXPECT_EQ(s.rates.size(), 1u);
  s.clean_report(100);  // the dropped NACKs do not come back
  EXPECT_EQ(s.loop->bitrate_bps(), 7'500'000u);
}

TEST(RateLoop, StartUpRisesByAQuarterThenByEightPercentOnlyTwoSecondsAfterACut) {
  Session s(std::nullopt, 100'000'000);
  s.loop->start(false);  // 6,000,000
  s.clean_report();
  s.clean_report();
  EXPECT_EQ(s.loop->bitrate_bps(), 7'500'000u);
  s.clean_report();
  EXPECT_EQ(s.loop->bitrate_bps(), 9'375'000u);

  s.loop->nack(nack_of({{0, 0xFFFF}, {20, 0xFFFF}, {40, 0x7FFF}}));  // 50 of 100
  s.clean_report(100, 1s);
  EXPECT_EQ(s.loop->bitrate_bps(), 7'031'250u);  // × 0.75
  const std::uint32_t cut = *s.loop->bitrate_bps();
  s.clean_report(100, 1999ms);  // 1 whole second after the cut: no rise
  EXPECT_EQ(s.loop->bitrate_bps(), cut);
  s.clean_report(100, 1ms);  // 2 s
  EXPECT_EQ(s.loop->bitrate_bps(), static_cast<std::uint32_t>(cut * 1.08));
}

TEST(RateLoop, ACeilingBelowTheFloorIsEveryResult) {
  Session s(std::nullopt, 200'000);
  s.loop->start(false);
  EXPECT_EQ(s.rates.back(), 200'000u);
  s.clean_report();
  for (int i = 0; i < 4; ++i) {
    s.clean_report();
    EXPECT_EQ(s.loop->bitrate_bps(), 200'000u);
  }
  s.loop->nack(nack_of({{0, 0xFFFF}, {20, 0xFFFF}, {40, 0xFFFF}, {60, 0xFFFF}, {80, 0xFFFF}, {100, 0xFFFF}}));
  s.clean_report();
  EXPECT_EQ(s.loop->bitrate_bps(), 200'000u);
}

TEST(RateController, TheFloorIs300kbpsAndTheCapIsTheTop) {
  const auto now = ManualClock().now();
  RateController c(400'000);
  EXPECT_EQ(c.report(now, std::nullopt, 8'000'000, 1.0), 300'000u);  // halved to 200,000, raised to the floor
  EXPECT_EQ(c.report(now + 3s, std::nullopt, 320'000, 0.0), 320'000u);  // +8 % lowered to the cap
}

TEST(RateController, RoundTripsAboveTheRecentMinimumBackOff) {
  const auto t0 = ManualClock().now();
  RateController c(6'000'000);
  const auto tuning = RateTuning::for_profile(2);  // margin 60 ms, backoff 0.85
  const std::uint32_t cap = 100'000'000;
  EXPECT_EQ(c.report_with_tuning(t0, 40ms, cap, 0.05, tuning), 6'000'000u);
  EXPECT_EQ(c.report_with_tuning(t0 + 1s, 100ms, cap, 0.05, tuning), 6'000'000u);  // exactly min + margin
  EXPECT_EQ(c.report_with_tuning(t0 + 30s, 101ms, cap, 0.05, tuning), 5'100'000u);  // 30 s old: still counts
  // 1 ms later the 40 ms sample has aged out; the least is 100 ms now.
  EXPECT_EQ(c.report_with_tuning(t0 + 30s + 1ms, 101ms, cap, 0.05, tuning), 5'100'000u);
  // Without a round trip there is no delay growth and the samples stay.
  EXPECT_EQ(c.report_with_tuning(t0 + 31s, std::nullopt, cap, 0.05, tuning), 5'100'000u);
}

TEST(Feedback, LossFromNacksAndTheFractionLostByteAndTheRoundTripFromTheSenderReport) {
  ManualClock clock;
  Feedback f;
  EXPECT_FALSE(f.receiver_report(report(1000), clock.wall_now()));

  // Fraction lost 64 gives at least 0.25 without any NACK.
  auto sample = f.receiver_report(report(1100, 64), clock.wall_now());
  ASSERT_TRUE(sample);
  EXPECT_DOUBLE_EQ(sample->loss, 0.25);
  EXPECT_FALSE(sample->rtt);  // no sender report yet

  // NACKed share 0.3 beats the byte; the round trip is now − LSR − DLSR.
  f.nack(nack_of({{65530, 0xFFFF}, {65530, 0xFFFF}, {20, 0x1FFF}}));  // 17 across the wrap + 14
  const std::uint32_t now = quillmere_webrtc::ntp_compact(quillmere_webrtc::ntp_time(clock.wall_now()));
  auto r = report(1200, 64);
  r.delay = 65536 / 2;                     // held 500 ms by the viewer
  r.last_sender_report = now - 65536 / 2 - 65536 / 8;  // sent 625 ms ago
  sample = f.receiver_report(r, clock.wall_now());
  ASSERT_TRUE(sample);
  EXPECT_DOUBLE_EQ(sample->loss, 31 / 100.0);
  ASSERT_TRUE(sample->rtt);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*sample->rtt), 125ms);

  // A round trip of 10 s or more counts as none.
  r = report(1300);
  r.last_sender_report = now - 10 * 65536;
  sample = f.receiver_report(r, clock.wall_now());
  ASSERT_TRUE(sample);
  EXPECT_FALSE(sample->rtt);
}

TEST(ResolutionSteps, AutoQualityStepsDownAfter3sAndUpAfterAHoldThatDoublesToAtMost80s) {
  ManualClock clock;
  ResolutionSteps steps;
  const auto tuning = RateTuning::for_profile(2);  // 22 % down, 40 % up
  const std::uint32_t ceiling = 10'000'000;
  auto low = [&] { return steps.update_with_tuning(clock.now(), 2'100'000, ceiling, tuning); };
  auto high = [&] { return steps.update_with_tuning(clock.now(), 4'000'000, ceiling, tuning); };

  EXPECT_EQ(low(), std::nullopt);
  clock.advance(2999ms);
  EXPECT_EQ(low(), std::nullopt);
  EXPECT_EQ(steps.update_with_tuning(clock.now(), 2'200'000, ceiling, tuning), std::nullopt);  // 22 %: resets
  EXPECT_EQ(low(), std::nullopt);
  clock.advance(3s);
  EXPECT_EQ(low(), true);
  EXPECT_EQ(steps.hold(), 10s);

  EXPECT_EQ(high(), std::nullopt);
  clock.advance(9999ms);
  EXPECT_EQ(high(), std::nullopt);
  clock.advance(1ms);
  EXPECT_EQ(high(), false);

  // A fall 30 s after the return keeps the hold.
  clock.advance(27s);
  EXPECT_EQ(low(), std::nullopt);
  clock.advance(3s);
  EXPECT_EQ(low(), true);
  EXPECT_EQ(steps.hold(), 10s);
  EXPECT_EQ(high(), std::nullopt);
  clock.advance(10s);
  EXPECT_EQ(high(), false);

  // Falling back within 30 s of each return doubles the hold: 20, 40, 80, 80 s.
  for (auto expected : {20s, 40s, 80s, 80s}) {
    EXPECT_EQ(low(), std::nullopt);
    clock.advance(3s);
    EXPECT_EQ(low(), true);
    EXPECT_EQ(steps.hold(), expected);
    EXPECT_EQ(high(), std::nullopt);
    clock.advance(expected - 1ms);
    EXPECT_EQ(high(), std::nullopt);
    clock.advance(1ms);
    EXPECT_EQ(high(), false);
  }
}

TEST(RateLoop, HighQualityNeverStepsDownAndReturnsAReducedStreamAtTheNextReport) {
  Session s(2, 20'000'000);
  s.loop->start(false);
  s.clean_report();
  // Loss keeps the bitrate at a fraction of the ceiling until the stream halves.
  for (int i = 0; i < 12 && s.reductions.size() < 2; ++i) {
    s.loop->nack(nack_of({{0, 0xFFFF}, {20, 0xFFFF}, {40, 0xFFFF}}));
    s.clean_report(100);
  }
  ASSERT_EQ(s.reductions, (std::vector<bool>{false, true}));

  s.profile = 3;
  s.clean_report();
  EXPECT_EQ(s.reductions, (std::vector<bool>{false, true, false}));
  for (int i = 0; i < 10; ++i) {
    s.loop->nack(nack_of({{0, 0xFFFF}, {20, 0xFFFF}, {40, 0xFFFF}}));
    s.clean_report(100);
  }
  EXPECT_EQ(s.reductions.size(), 3u);
}

TEST(RateLoop, StopLiftsTheLimitsAndLaterFeedbackChangesNothing) {
  Session s;
  s.loop->start(false);
  s.clean_report();
  s.loop->stop();
  EXPECT_EQ(s.rates.back(), std::nullopt);
  EXPECT_EQ(s.reductions.back(), false);
  const auto calls = s.rates.size() + s.reductions.size();
  s.loop->nack(nack_of({{1, 0xFFFF}}));
  s.clean_report();
  s.clean_report();
  EXPECT_EQ(s.rates.size() + s.reductions.size(), calls);
  EXPECT_EQ(s.loop->bitrate_bps(), std::nullopt);
}

TEST(RateLoop, LogsABitrateOnlyAfterItMovedByAFifth) {
  Session s(std::nullopt, 100'000'000);
  quillmere_base::log::Capture logs;
  s.loop->start(false);  // 6,000 kbps logged
  s.clean_report();
  s.clean_report();  // 7,500: +25 %
  EXPECT_TRUE(logs.contains("video bitrate 7500 kbps (loss 0.0%, rtt —)"));
  s.loop->nack(nack_of({{0, 0x7}}));  // 4 of 100: neither clean nor lossy
  s.clean_report();
  s.loop->nack(nack_of({{0, 0xFFFF}, {20, 0xFFFF}, {40, 0xFFFF}}));  // 0.51: 7,500 → 5,587
  s.clean_report();
  EXPECT_TRUE(logs.contains("video bitrate 5587 kbps (loss 51.0%, rtt —)"));
  s.clock->advance(2s);
  s.clean_report();  // +8 %: 6,034, 8 % from the last logged
  EXPECT_FALSE(logs.contains("video bitrate 6034"));
}

}  // namespace
