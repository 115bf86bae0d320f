#pragma once
// The send pacer: spreads each frame's burst of RTP packets out in time at
// 2.5 times the bitrate that rate control chose. One Pacer per media session;
// rate control sets its rate, and a PacedWriter in front of every local stream
// books each packet a slot and waits for it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "quillmere_base/clock.hpp"
#include "quillmere_webrtc/interceptor.hpp"

namespace quillmere_webrtc::pacer {

using quillmere_base::Clock;

// Packets are paced at this multiple of the target bitrate.
inline constexpr double kRateFactor = 2.5;
// A packet whose slot begins this close goes at once.
inline constexpr std::chrono::milliseconds kLead{5};

class Pacer {
 public:
  // Waits for the given duration on the calling coroutine's executor.
  using Sleep = std::function<boost::asio::awaitable<void>(Clock::Duration)>;

  // `next` absent, rate 0. The clock gives "now"; `sleep` defaults to a timer
  // on the writer's executor.
  static std::shared_ptr<Pacer> create(std::shared_ptr<Clock> clock = Clock::system(), Sleep sleep = {});

  // The pacing target in bits per second; none or 0 turns pacing off.
  void set_rate(std::optional<std::uint32_t> bps) { rate_bps_.store(bps.value_or(0), std::memory_order_relaxed); }
  std::uint32_t rate_bps() const { return rate_bps_.load(std::memory_order_relaxed); }

  // Books the slot of a packet of `bytes` at `rate` bps and returns when it begins.
  Clock::TimePoint admit(std::size_t bytes, std::uint32_t rate);
  // The instant at which the next slot begins, if one has been booked.
  std::optional<Clock::TimePoint> next() const;

  Clock& clock() const { return *clock_; }
  boost::asio::awaitable<void> sleep(Clock::Duration duration) const;

 private:
  Pacer(std::shared_ptr<Clock> clock, Sleep sleep) : clock_(std::move(clock)), sleep_(std::move(sleep)) {}

  std::shared_ptr<Clock> clock_;
  Sleep sleep_;
  // Held only to book a slot, never across a wait, so no writer ever queues
  // behind another's sleep.
  mutable std::mutex mutex_;
  std::optional<Clock::TimePoint> next_;
  std::atomic<std::uint32_t> rate_bps_{0};
};

// Wraps the next writer of a local stream.
class PacedWriter final : public RtpWriter {
 public:
  PacedWriter(std::shared_ptr<Pacer> pacer, std::shared_ptr<RtpWriter> next)
      : pacer_(std::move(pacer)), next_(std::move(next)) {}
  boost::asio::awaitable<RtpResult<std::size_t>> write(const RtpPacket& packet, const Attributes& attributes) override;

 private:
  std::shared_ptr<Pacer> pacer_;
  std::shared_ptr<RtpWriter> next_;
};

class PacerInterceptor final : public PassThroughInterceptor {
 public:
  explicit PacerInterceptor(std::shared_ptr<Pacer> pacer) : pacer_(std::move(pacer)) {}
  // Every local stream is paced, whatever its kind.
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) override;

 private:
  std::shared_ptr<Pacer> pacer_;
};

class PacerBuilder final : public InterceptorBuilder {
 public:
  explicit PacerBuilder(std::shared_ptr<Pacer> pacer) : pacer_(std::move(pacer)) {}
  // Never fails; every interceptor shares the one Pacer.
  RtpResult<std::shared_ptr<Interceptor>> build(std::string_view id) override;
  const std::shared_ptr<Pacer>& pacer() const { return pacer_; }

 private:
  std::shared_ptr<Pacer> pacer_;
};

}  // namespace quillmere_webrtc::pacer
