// The RTCP feedback reader over a scripted video sender on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>

#include "quillmere_network/video_feedback.hpp"

namespace {

using namespace std::chrono_literals;
using quillmere_base::ManualClock;
using namespace quillmere_webrtc;
namespace rc = quillmere_network::rate_control;

// Hands out scripted RTCP batches, each at its moment; then reports Closed.
class ScriptedSender final : public VideoSender {
 public:
  // Each batch's `at` is measured from the sender's construction, not from the previous batch:
  // read_rtcp moves the clock so it reads start_ + at when the batch is handed out.
  struct Batch {
    std::chrono::milliseconds at;
    std::vector<RtcpPacket> packets;
  };
  ScriptedSender(std::shared_ptr<ManualClock> clock, std::deque<Batch> script, std::function<void()> before_each)
      : clock_(std::move(clock)), start_(clock_->now()), script_(std::move(script)), before_each_(std::move(before_each)) {}

  // Calls before_each_ before every read, including the last one that finds the script empty, so
  // the hook sees what the reader did with every batch. The clock is advanced by the difference to
  // the batch's moment, which keeps the offsets absolute.
  boost::asio::awaitable<RtpResult<std::vector<RtcpPacket>>> read_rtcp() override {
    before_each_();
    // Once the script runs out, the tests expect this Closed error to end the reader, which lets
    // io.run() return.
    if (script_.empty()) co_return quillmere_base::fail(RtpError{RtpError::Kind::Closed, "stopped"});
    Batch batch = std::move(script_.front());
    script_.pop_front();
    clock_->advance(start_ + batch.at - clock_->now());
    co_return std::move(batch.packets);
  }
  // The remaining VideoSender members do nothing and report a fixed ssrc of 1.
  boost::asio::awaitable<RtpResult<void>> write_sample(std::span<const std::uint8_t>, std::chrono::nanoseconds) override {
    co_return RtpResult<void>{};
  }
  void stop() override {}
  std::uint32_t ssrc() const override { return 1; }
  void drop_outgoing(double) override {}

 private:
  std::shared_ptr<ManualClock> clock_;
  quillmere_base::Clock::TimePoint start_;
  std::deque<Batch> script_;
  std::function<void()> before_each_;
};

// Runs the reader on a fresh io_context on the calling thread. run() returns once no work is left,
// so the whole script has been replayed before the test checks anything.
void run(std::shared_ptr<ScriptedSender> sender, std::shared_ptr<std::atomic<bool>> flag,
         std::shared_ptr<std::atomic<std::uint64_t>> counter, std::shared_ptr<rc::RateLoop> rate,
         std::shared_ptr<ManualClock> clock) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, quillmere_network::media::read_video_feedback(sender, flag, counter, rate, clock),
                        boost::asio::detached);
  io.run();
}

TEST(ReadVideoFeedback, PictureLossRequestsAreCountedPerBatchAndForwardedAtMostEvery400ms) {
  auto clock = std::make_shared<ManualClock>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<bool> flag_after_batch;
  bool first = true;
  const RtcpPacket pli = PictureLossIndication{};
  const RtcpPacket fir = FullIntraRequest{};
  auto sender = std::make_shared<ScriptedSender>(
      clock,
      std::deque<ScriptedSender::Batch>{{0ms, {pli, pli}},       // two in one batch count once
                                        {300ms, {pli}},          // counted, too soon to forward
                                        {400ms, {fir}},          // 400 ms after the last forwarded
                                        {500ms, {OtherRtcp{}}}}, // asks for nothing
      [&] {
        // The first call comes before any batch, so nothing is recorded. exchange clears the flag,
        // so each entry shows only what the batch just read did to it.
        if (!first) flag_after_batch.push_back(flag->exchange(false));
        first = false;
      });
  run(sender, flag, counter, nullptr, clock);
  // Traced: at 0 ms the two PLIs are counted once and forwarded. At 300 ms the request is within
  // 400 ms of that forward. At 400 ms the FIR is forwarded. At 500 ms nothing is asked for. Three
  // batches were counted.
  EXPECT_EQ(flag_after_batch, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(counter->load(), 3u);
}

TEST(ReadVideoFeedback, WithoutAFlagRequestsAreOnlyCounted) {
  auto clock = std::make_shared<ManualClock>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  const RtcpPacket pli = PictureLossIndication{};
  auto sender = std::make_shared<ScriptedSender>(
      clock, std::deque<ScriptedSender::Batch>{{0ms, {pli}}, {500ms, {pli}}}, [] {});
  // With a null flag the counter still rises once per batch that asks for a picture.
  run(sender, nullptr, counter, nullptr, clock);
  EXPECT_EQ(counter->load(), 2u);
}

TEST(ReadVideoFeedback, ReportBlocksAndNacksReachTheRateLoopInOrder) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<std::optional<std::uint32_t>> rates;
  rc::RateHooks hooks;
  hooks.bitrate_ceiling = [] { return std::pair{std::uint32_t{20'000'000}, std::optional<std::uint32_t>()}; };
  hooks.set_rate = [&](std::optional<std::uint32_t> bps) { rates.push_back(bps); };
  auto loop = rc::RateLoop::create(hooks, nullptr, clock);
  loop->start(false);  // 6,000,000

  auto block = [](std::uint32_t highest) {
    ReceptionReport r;
    r.last_sequence_number = highest;
    return r;
  };
  TransportLayerNack nack;
  // Each pair covers its own number plus one per set mask bit, so 17 + 17 + 16. Against the
  // 100-number span from 200 to 300 in the lossy block, that is loss 0.5.
  nack.nacks = {{10, 0xFFFF}, {30, 0xFFFF}, {50, 0x7FFF}};  // 50 sequence numbers
  ReceiverReport two_blocks;
  two_blocks.reports = {block(100), block(200)};  // the first records, the second is clean: +25 %
  ReceiverReport lossy;
  lossy.reports = {block(300)};
  auto sender = std::make_shared<ScriptedSender>(
      clock,
      std::deque<ScriptedSender::Batch>{{0ms, {two_blocks}}, {1000ms, {nack, lossy}}, {2000ms, {SenderReport{}}}},
      [] {});
  run(sender, nullptr, std::make_shared<std::atomic<std::uint64_t>>(0), loop, clock);
  // The NACK comes before the lossy block in its batch, so it counts towards that block: 7,500,000
  // × 0.75 = 5,625,000. The SenderReport changes no rate.
  EXPECT_EQ(rates, (std::vector<std::optional<std::uint32_t>>{6'000'000, 7'500'000, 5'625'000}));
}

}  // namespace
