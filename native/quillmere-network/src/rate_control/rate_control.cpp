/*
 * Adapts the video bitrate to RTCP feedback. Feedback turns NACKs and receiver reports into loss
 * and RTT samples. RateController scales the rate by loss and delay growth within a minimum and
 * the caller's ceiling. ResolutionSteps decides when to halve or restore the picture size.
 * RateLoop keeps all three under a mutex between start and stop, pushing each new rate to the
 * hooks and the pacer. nack and receiver_report do nothing outside that span.
 */
#include "quillmere_network/rate_control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillmere_base/log.hpp"
#include "quillmere_webrtc/pacer.hpp"

namespace quillmere_network::rate_control {
namespace {

using namespace std::chrono_literals;

const quillmere_base::log::Logger log{"quillmere_network::rate_control"};

// The ratio must stay below step_down_ratio this long before the size is halved.
constexpr auto kStepDownAfter = 3s;
// Upper bound for the doubled hold that gates stepping back up.
constexpr auto kMaxHold = 80s;
constexpr auto kQuickFallBack = 30s;  // a step down this soon after a step up doubles the hold
constexpr auto kIncreaseGap = 2s;     // whole seconds after a reduction before the bitrate rises again
constexpr double kLossDecreaseAbove = 0.1;
constexpr double kLossIncreaseBelow = 0.02;
// RTT estimates of this much or more are dropped as implausible.
constexpr Duration kMaxRtt = 10s;

// Truncates, so 1.9 s counts as 1 and a 2 s gap needs a full two seconds.
std::int64_t whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::uint32_t clamp_to_u32(double value) {
  // Zero, negative and NaN all give 0; values at or above the 32-bit maximum saturate.
  if (!(value > 0)) return 0;  // also NaN
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

RateTuning RateTuning::for_profile(std::optional<std::uint8_t> profile) {
  // No profile and profiles other than 0, 1 and 3 share the first three values and differ only in
  // the two ratios. Profile 3 has zero ratios and false as its last value, which turns resolution
  // steps off.
  if (!profile) return {6'000'000, 60ms, 0.85, 0.35, 0.5, true};
  switch (*profile) {
    case 0: return {1'500'000, 50ms, 0.8, 0.45, 0.6, true};
    case 1: return {4'000'000, 35ms, 0.8, 0.45, 0.6, true};
    case 3: return {12'000'000, 80ms, 0.9, 0, 0, false};
    default: return {6'000'000, 60ms, 0.85, 0.22, 0.4, true};
  }
}

// ---- RateController ----

std::uint32_t RateController::report_with_tuning(Instant now, std::optional<Duration> rtt, std::uint32_t cap,
                                                 double loss, const RateTuning& tuning) {
  bool delay_growth = false;
  if (rtt) {
    // Drops samples older than kRttWindow. A sample stamped after now gives a negative age,
    // clamped to zero, so it is kept.
    while (!rtt_samples_.empty() && std::max(now - rtt_samples_.front().first, Duration::zero()) > kRttWindow) {
      rtt_samples_.pop_front();
    }
    rtt_samples_.emplace_back(now, *rtt);
    Duration least = rtt_samples_.front().second;
    for (const auto& [_, sample] : rtt_samples_) least = std::min(least, sample);
    // Delay growth means this RTT exceeds the window's smallest by more than the tuning's margin.
    delay_growth = *rtt > least + tuning.delay_margin;
  }

  std::optional<double> factor;
  // Heavy loss outranks delay growth: loss 0.3 gives a factor of 0.85, and loss of 1 or more gives
  // 0.5. Loss between 0.02 and 0.1 with no delay growth leaves the rate unchanged.
  if (loss > kLossDecreaseAbove) {
    factor = 1.0 - 0.5 * std::min(loss, 1.0);
  } else if (delay_growth) {
    factor = tuning.backoff;
  } else if (loss < kLossIncreaseBelow &&
             (!last_decrease_ || whole_seconds(now - *last_decrease_) >= whole_seconds(kIncreaseGap))) {
    // Grows by 25% per report until the first decrease, then by 8%.
    factor = startup_ ? 1.25 : 1.08;
  }

  double candidate = bitrate_bps_;
  if (factor) {
    candidate = *factor * bitrate_bps_;
    // Any decrease ends startup for good and restarts the gap before the next increase.
    if (candidate < bitrate_bps_) {
      last_decrease_ = now;
      startup_ = false;
    }
  }
  std::uint32_t next = clamp_to_u32(candidate);
  // A rate below the floor is raised to kMinBitrate, then capped. A cap under kMinBitrate
  // therefore wins, and the result equals the cap.
  if (next < std::min(cap, kMinBitrate)) next = kMinBitrate;
  next = std::min(next, cap);
  bitrate_bps_ = next;
  return next;
}

// ---- Feedback ----

std::optional<Feedback::Sample> Feedback::receiver_report(const quillmere_webrtc::ReceptionReport& report,
                                                          std::chrono::system_clock::time_point now) {
  const auto previous = last_highest_seq_;
  last_highest_seq_ = report.last_sequence_number;
  // NACKs that came before the first report count towards the second.
  if (!previous) return std::nullopt;

  const std::size_t nacked = nacked_.size();
  nacked_.clear();
  // Loss is the share of distinct NACKed sequence numbers in the span, raised to fraction_lost/256
  // if that is higher. For example 10 NACKs over 200 gives 0.05, but fraction_lost 64 makes it
  // 0.25.
  const std::uint32_t expected = report.last_sequence_number - *previous;
  // A span that went backwards wraps to a huge value and gives no estimate.
  if (expected < 1 || expected > 65'535) return std::nullopt;

  Sample sample;
  sample.loss = std::min(static_cast<double>(nacked) / expected, 1.0);
  sample.loss = std::max(sample.loss, report.fraction_lost / 256.0);

  // A zero LSR means no sender report was seen yet, so no RTT is taken. Otherwise RTT is now minus
  // LSR minus DLSR in 16.16 compact NTP units: 3277 units is about 50 ms.
  if (report.last_sender_report != 0) {
    const std::uint32_t now_compact = quillmere_webrtc::ntp_compact(quillmere_webrtc::ntp_time(now));
    const std::uint32_t elapsed = now_compact - (report.last_sender_report + report.delay);
    const auto rtt = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(elapsed / 65536.0));
    if (rtt < kMaxRtt) sample.rtt = rtt;
  }
  return sample;
}

// Each pair covers packet_id plus a 16-bit mask of the following ids: bit k marks id+k+1, wrapping
// at 65535. The set removes repeats across NACKs.
void Feedback::nack(const quillmere_webrtc::TransportLayerNack& nack) {
  for (const auto& pair : nack.nacks) {
    nacked_.insert(pair.packet_id);
    for (unsigned bit = 0; bit < 16; ++bit) {
      if (pair.lost_packets & (1u << bit)) nacked_.insert(static_cast<std::uint16_t>(pair.packet_id + bit + 1));
    }
  }
}

// ---- ResolutionSteps ----

std::optional<bool> ResolutionSteps::update_with_tuning(Instant now, std::uint32_t bitrate, std::uint32_t ceiling,
                                                        const RateTuning& tuning) {
  // Returns true on a step down, false on a step up and none for no change. With steps disabled a
  // reduced stream steps up once, and later calls return none.
  if (!tuning.steps_enabled) {
    since_.reset();
    if (!reduced_) return std::nullopt;
    reduced_ = false;
    last_step_up_ = now;
    return false;
  }
  // A zero ceiling is treated as 1 so the division stays finite.
  const double ratio = static_cast<double>(bitrate) / std::max<std::uint32_t>(ceiling, 1);
  const bool holds = reduced_ ? ratio >= tuning.step_up_ratio : ratio < tuning.step_down_ratio;
  // Any report where the condition fails restarts the timer, so it must hold without a break.
  if (!holds) {
    since_.reset();
    return std::nullopt;
  }
  if (!since_) since_ = now;
  // Stepping down waits kStepDownAfter; stepping up waits hold_, which can grow.
  if (now - *since_ < (reduced_ ? hold_ : Duration(kStepDownAfter))) return std::nullopt;

  since_.reset();
  reduced_ = !reduced_;
  if (!reduced_) {
    last_step_up_ = now;
    return false;
  }
  // A step down within 30 whole seconds of the last step up doubles hold_ up to kMaxHold, e.g. 20
  // s, then 40 s, then 80 s.
  if (last_step_up_ && whole_seconds(now - *last_step_up_) < whole_seconds(kQuickFallBack)) {
    hold_ = std::min<Duration>(hold_ * 2, kMaxHold);
  }
  return true;
}

// ---- RateLoop ----

std::shared_ptr<RateLoop> RateLoop::create(RateHooks hooks, std::shared_ptr<quillmere_webrtc::pacer::Pacer> pacer,
                                           std::shared_ptr<Clock> clock) {
  return std::shared_ptr<RateLoop>(new RateLoop(std::move(hooks), std::move(pacer), std::move(clock)));
}

RateLoop::RateLoop(RateHooks hooks, std::shared_ptr<quillmere_webrtc::pacer::Pacer> pacer,
                   std::shared_ptr<Clock> clock)
    : hooks_(std::move(hooks)), pacer_(std::move(pacer)), clock_(std::move(clock)) {}

RateTuning RateLoop::tuning() const {
  // With no profile hook the default tuning for a missing profile is used.
  return RateTuning::for_profile(hooks_.profile ? std::optional(hooks_.profile()) : std::nullopt);
}

void RateLoop::set_pacer_rate(std::optional<std::uint32_t> bps) const {
  if (pacer_) pacer_->set_rate(bps);
}

// A LAN session starts at the full ceiling, and others at no more than the profile's top rate. The
// hooks run before the lock is taken, and a second start replaces the earlier state.
void RateLoop::start(bool lan) {
  const std::uint32_t ceiling = hooks_.bitrate_ceiling().first;
  const std::uint32_t start = lan ? ceiling : std::min(tuning().max_bps, ceiling);
  log.info("video bitrate starts at {} kbps", start / 1000);
  hooks_.set_rate(start);
  set_pacer_rate(start);
  if (hooks_.reduce) hooks_.reduce(false);

  std::lock_guard lock(mutex_);
  state_.emplace(Estimate{RateController(start), Feedback{}, ResolutionSteps{}, start});
}

void RateLoop::nack(const quillmere_webrtc::TransportLayerNack& nack) {
  std::lock_guard lock(mutex_);
  if (state_) state_->feedback.nack(nack);
}

void RateLoop::receiver_report(const quillmere_webrtc::ReceptionReport& report) {
  std::lock_guard lock(mutex_);
  if (!state_) return;
  // RTT uses the wall clock for NTP time, while the controller and steps use clock_->now.
  const auto sample = state_->feedback.receiver_report(report, clock_->wall_now());
  if (!sample) return;

  const Instant now = clock_->now();
  const std::uint32_t ceiling = hooks_.bitrate_ceiling().first;
  const RateTuning tuned = tuning();
  const std::uint32_t old = state_->controller.bitrate_bps();
  const std::uint32_t next = state_->controller.report_with_tuning(now, sample->rtt, ceiling, sample->loss, tuned);
  // Hooks and pacer are told only when the rate changes; here they run while mutex_ is held,
  // unlike in start and stop.
  if (next != old) {
    hooks_.set_rate(next);
    set_pacer_rate(next);
    // Logs only on a 20% move from the last logged rate: from 1000 kbps, 1150 is silent and 1200
    // is logged.
    if (std::abs(static_cast<double>(next) / state_->last_logged_bps - 1.0) >= 0.2) {
      state_->last_logged_bps = next;
      const std::string rtt = sample->rtt
          ? fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(*sample->rtt).count())
          : std::string("—");
      log.info("video bitrate {} kbps (loss {:.1f}%, rtt {})", next / 1000, sample->loss * 100, rtt);
    }
  }
  // Steps are checked on every sample, using the new rate even when it did not change.
  if (const auto step = state_->steps.update_with_tuning(now, next, ceiling, tuned)) {
    log.info("stream {} at {} kbps", *step ? "at half size" : "back to full size", next / 1000);
    if (hooks_.reduce) hooks_.reduce(*step);
  }
}

void RateLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    // State is cleared under the lock first, so reports arriving during the hook calls below are
    // ignored.
    state_.reset();
  }
  hooks_.set_rate(std::nullopt);
  set_pacer_rate(0);
  if (hooks_.reduce) hooks_.reduce(false);
}

std::optional<std::uint32_t> RateLoop::bitrate_bps() const {
  std::lock_guard lock(mutex_);
  // None before start and after stop.
  return state_ ? std::optional(state_->controller.bitrate_bps()) : std::nullopt;
}

// ---- KeyframeRequests ----

KeyframeRequests::Decision KeyframeRequests::on_batch(const std::vector<quillmere_webrtc::RtcpPacket>& batch,
                                                      Instant now, bool has_flag) {
  const bool asks = std::any_of(batch.begin(), batch.end(), [](const auto& packet) {
    return std::holds_alternative<quillmere_webrtc::PictureLossIndication>(packet) ||
           std::holds_alternative<quillmere_webrtc::FullIntraRequest>(packet);
  });
  // Any PLI or FIR in the batch is counted. The flag is set only when has_flag is true and
  // kMinInterval has passed since the last forwarded request. Throttled requests don't move that
  // time.
  Decision decision;
  if (!asks) return decision;
  decision.count = true;
  if (!has_flag || (last_forwarded_ && now - *last_forwarded_ < kMinInterval)) return decision;
  last_forwarded_ = now;
  decision.set_flag = true;
  return decision;
}

}  // namespace quillmere_network::rate_control
