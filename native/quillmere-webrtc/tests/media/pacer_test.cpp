// The send pacer on a manual clock: slots, the 5 ms lead, rate changes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quillmere_webrtc/pacer.hpp"

namespace quillmere_webrtc::pacer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quillmere_base::ManualClock;

// Records when each packet reached it.
class Sink final : public RtpWriter {
 public:
  explicit Sink(ManualClock& clock) : clock_(clock) {}
  asio::awaitable<RtpResult<std::size_t>> write(const RtpPacket& packet, const Attributes&) override {
    times.push_back(clock_.now());
    co_return packet.payload.size() + kRtpFixedHeaderSize;
  }
  std::vector<Clock::TimePoint> times;

 private:
  ManualClock& clock_;
};

struct PacerFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<Clock::Duration> sleeps;
  // Sleeping moves the manual clock on by exactly the time asked for.
  std::shared_ptr<Pacer> pacer = Pacer::create(clock, [this](Clock::Duration d) -> asio::awaitable<void> {
    sleeps.push_back(d);
    clock->advance(d);
    co_return;
  });
  std::shared_ptr<Sink> sink = std::make_shared<Sink>(*clock);
  std::shared_ptr<RtpWriter> writer;
  Clock::TimePoint t0 = clock->now();

  PacerFixture() {
    auto interceptor = PacerBuilder(pacer).build("test");
    writer = (*interceptor)->bind_local_stream(StreamInfo{}, sink);
  }

  // Writes packets of `bytes` on the wire (payload + 12-byte header), one after the other.
  void write(std::size_t count, std::size_t bytes = 1200) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          RtpPacket packet;
          packet.payload.resize(bytes - kRtpFixedHeaderSize);
          packet.header.set_extension(3, std::vector<std::uint8_t>{1, 2});  // not counted
          for (std::size_t i = 0; i < count; ++i) {
            auto result = co_await writer->write(packet, Attributes{});
            EXPECT_TRUE(result);
          }
        },
        asio::detached);
    io.run();
  }
};

TEST_F(PacerFixture, RateZeroPassesAtOnceAndLeavesNextUntouched) {
  write(100);
  EXPECT_EQ(sink->times.size(), 100u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(pacer->next());
  pacer->set_rate(1'000'000);
  pacer->set_rate(std::nullopt);  // absent is 0 as well
  write(10);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(pacer->next());
}

TEST_F(PacerFixture, AtOneMegabitTwoPacketsGoAtOnceAndTheThirdWaitsFor2_68ms) {
  pacer->set_rate(1'000'000);
  write(3);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], 2680us);
  EXPECT_EQ(sink->times, (std::vector<Clock::TimePoint>{t0, t0, t0 + 2680us}));
  EXPECT_EQ(*pacer->next(), t0 + 3 * 3840us);
}

TEST_F(PacerFixture, AnIdleSecondBuildsUpNoCredit) {
  pacer->set_rate(1'000'000);
  write(3);
  clock->advance(1s);
  const auto now = clock->now();
  write(1);
  EXPECT_EQ(sink->times.back(), now);
  EXPECT_EQ(*pacer->next(), now + 3840us);  // the slot started now, not back at the old `next`
  write(2);
  EXPECT_EQ(sleeps.size(), 2u);  // the third since the idle second waits again
}

TEST_F(PacerFixture, RateChangeAppliesFromTheNextWriteWithoutRebookingSlots) {
  pacer->set_rate(1'000'000);
  write(2);
  EXPECT_EQ(*pacer->next(), t0 + 7680us);
  pacer->set_rate(2'000'000);
  write(1);
  EXPECT_EQ(*pacer->next(), t0 + 7680us + 1920us);
}

TEST_F(PacerFixture, KeyframeBurstAtTwoMegabitSpreadsOverAbout115ms) {
  pacer->set_rate(2'000'000);
  write(60);
  ASSERT_EQ(sink->times.size(), 60u);
  // Slot 59 begins 59 × 1.92 ms after the first and leaves 5 ms early; the
  // burst occupies the link until 60 × 1.92 ms.
  EXPECT_EQ(sink->times.back() - t0, 59 * 1920us - 5ms);
  EXPECT_EQ(*pacer->next() - t0, 60 * 1920us);
  for (std::size_t i = 1; i < sink->times.size(); ++i) EXPECT_GE(sink->times[i], sink->times[i - 1]);
}

TEST(PacerInterceptorTest, PassesEverythingButLocalStreamsThrough) {
  auto interceptor = *PacerBuilder(Pacer::create()).build("id");
  struct NullReader : RtcpReader {
    void read(std::span<const RtcpPacket>, MediaTime) override {}
  };
  auto reader = std::make_shared<NullReader>();
  EXPECT_EQ(interceptor->bind_rtcp_reader(reader), reader);
  EXPECT_TRUE(interceptor->close());
}

}  // namespace
}  // namespace quillmere_webrtc::pacer
