#pragma once
// Rate and resolution control: the viewer's RTCP feedback about the video
// track drives a loss- and delay-based bitrate estimate, and a bitrate that
// stays far below what the stream should carry halves the capture size until
// the link recovers.
//
// Threads: RateLoop is shared by the media session's serving loop (start,
// stop) and its feedback reader (receiver_report, nack); one mutex guards the
// estimate. start and stop call the hooks outside that mutex; receiver_report
// calls bitrate_ceiling, profile, set_rate, the pacer and reduce while holding
// it, so a hook must never call back into the RateLoop. RateController,
// Feedback and ResolutionSteps are plain values for one thread: time comes in
// as arguments, decisions go out as results.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "quillmere_base/clock.hpp"
#include "quillmere_webrtc/rtcp.hpp"

namespace quillmere_webrtc::pacer {
class Pacer;
}

namespace quillmere_network::rate_control {

using quillmere_base::Clock;
using Instant = Clock::TimePoint;
using Duration = Clock::Duration;

// How the rate controller reaches the encoder and the stream fit. The video
// engine fills them in for every media session.
struct RateHooks {
  // (the stream's target bitrate lowered to any bitrate cap, the frame-rate cap)
  std::function<std::pair<std::uint32_t, std::optional<std::uint32_t>>()> bitrate_ceiling;
  // The bitrate the encoder should hold; none removes the limit.
  std::function<void(std::optional<std::uint32_t>)> set_rate;
  // Switches the half-size step on or off; empty when the engine offers none.
  std::function<void(bool)> reduce;
  // The viewer's video quality mode (0 DataSaver .. 3 HighQuality); empty when unknown.
  std::function<std::uint8_t()> profile;
  // A send pacer is built for the session.
  bool pacing = true;
};

// The constants one report is judged with, chosen per report by the viewer's mode.
struct RateTuning {
  std::uint32_t max_bps;       // the highest starting bitrate
  Duration delay_margin;       // round trip above the recent minimum that counts as delay growth
  double backoff;              // factor on delay growth
  double step_down_ratio;      // bitrate / ceiling below which the stream halves
  double step_up_ratio;        // bitrate / ceiling at or above which it returns to full size
  bool steps_enabled;

  // The row for a video quality mode (4 or more reads as AutoQuality); none: the plain default.
  static RateTuning for_profile(std::optional<std::uint8_t> profile);
  static RateTuning plain() { return for_profile(std::nullopt); }
};

inline constexpr std::uint32_t kMinBitrate = 300'000;
inline constexpr auto kRttWindow = std::chrono::seconds(30);

// The bitrate estimate.
class RateController {
 public:
  explicit RateController(std::uint32_t start_bps) : bitrate_bps_(start_bps) {}

  // One judged report: the new bitrate, clamped to min(300,000, cap) .. cap.
  std::uint32_t report_with_tuning(Instant now, std::optional<Duration> rtt, std::uint32_t cap, double loss,
                                   const RateTuning& tuning);
  std::uint32_t report(Instant now, std::optional<Duration> rtt, std::uint32_t cap, double loss) {
    return report_with_tuning(now, rtt, cap, loss, RateTuning::plain());
  }

  std::uint32_t bitrate_bps() const { return bitrate_bps_; }
  bool startup() const { return startup_; }

 private:
  std::deque<std::pair<Instant, Duration>> rtt_samples_;
  std::optional<Instant> last_decrease_;
  std::uint32_t bitrate_bps_;
  bool startup_ = true;
};

// Loss and round trip from consecutive receiver reports and the NACKs between them.
class Feedback {
 public:
  struct Sample {
    double loss = 0;
    std::optional<Duration> rtt;
  };

  // None for the first report and for a sequence span outside 1 .. 65,535
  // (the NACKs collected since the previous report are then dropped).
  std::optional<Sample> receiver_report(const quillmere_webrtc::ReceptionReport& report,
                                        std::chrono::system_clock::time_point now);
  void nack(const quillmere_webrtc::TransportLayerNack& nack);

 private:
  std::optional<std::uint32_t> last_highest_seq_;
  std::unordered_set<std::uint16_t> nacked_;
};

// Half size while the bitrate stays far below the ceiling; back after a hold
// that doubles (up to 80 s) when the stream falls back soon after returning.
class ResolutionSteps {
 public:
  // true: go to half size; false: back to full size; none: no change.
  std::optional<bool> update_with_tuning(Instant now, std::uint32_t bitrate, std::uint32_t ceiling,
                                         const RateTuning& tuning);
  std::optional<bool> update(Instant now, std::uint32_t bitrate, std::uint32_t ceiling) {
    return update_with_tuning(now, bitrate, ceiling, RateTuning::plain());
  }

  bool reduced() const { return reduced_; }
  Duration hold() const { return hold_; }

 private:
  Duration hold_ = std::chrono::seconds(10);
  std::optional<Instant> since_;
  std::optional<Instant> last_step_up_;
  bool reduced_ = false;
};

// One viewer session's rate control.
class RateLoop {
 public:
  // `pacer` may be null (pacing off). The clock gives the monotonic time of
  // each report and the wall time its round trip is measured against.
  static std::shared_ptr<RateLoop> create(RateHooks hooks, std::shared_ptr<quillmere_webrtc::pacer::Pacer> pacer,
                                          std::shared_ptr<Clock> clock = Clock::system());

  // Sets up a fresh estimate at the starting bitrate: the ceiling on a LAN
  // route, else the ceiling lowered to the mode's highest starting bitrate.
  void start(bool lan);
  void receiver_report(const quillmere_webrtc::ReceptionReport& report);
  void nack(const quillmere_webrtc::TransportLayerNack& nack);
  // Drops the estimate and lifts the encoder's and the pacer's limits.
  void stop();

  // The current estimate, none before start and after stop.
  std::optional<std::uint32_t> bitrate_bps() const;

 private:
  RateLoop(RateHooks hooks, std::shared_ptr<quillmere_webrtc::pacer::Pacer> pacer, std::shared_ptr<Clock> clock);
  RateTuning tuning() const;
  void set_pacer_rate(std::optional<std::uint32_t> bps) const;

  struct Estimate {
    RateController controller;
    Feedback feedback;
    ResolutionSteps steps;
    std::uint32_t last_logged_bps;
  };

  const RateHooks hooks_;
  const std::shared_ptr<quillmere_webrtc::pacer::Pacer> pacer_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<Estimate> state_;
};

// Picture-loss and full-intra requests become keyframe requests: at most one
// counted per RTCP batch, and the capture's keyframe flag set at most every 400 ms.
class KeyframeRequests {
 public:
  static constexpr auto kMinInterval = std::chrono::milliseconds(400);

  struct Decision {
    bool count = false;     // the batch asked for a keyframe
    bool set_flag = false;  // raise the capture's keyframe flag now
  };
  // `has_flag`: the session has a keyframe flag; without one nothing is
  // forwarded and the time is not recorded.
  Decision on_batch(const std::vector<quillmere_webrtc::RtcpPacket>& batch, Instant now, bool has_flag);

 private:
  std::optional<Instant> last_forwarded_;
};

}  // namespace quillmere_network::rate_control
