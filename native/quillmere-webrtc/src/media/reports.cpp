// Sender reports for local streams, receiver reports for remote streams.
#include <cmath>
#include <map>
#include <mutex>
#include <random>

#include "media/interceptors.hpp"

namespace quillmere_webrtc::media {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;

// Per local stream: totals, plus the last RTP timestamp and the local time it was sent, from which
// poll extrapolates the RTP time of each sender report.
struct SendStats {
  std::uint32_t clock_rate = 90000;
  std::uint32_t packets = 0;
  // An unsigned 32-bit counter, so it wraps at 2^32.
  std::uint32_t octets = 0;  // payload octets, as RFC 3550 counts them
  std::uint32_t last_timestamp = 0;
  MediaTime last_sent{};
};

// RFC 3550 appendix A.3 and A.8 bookkeeping for one remote stream.
struct ReceiveStats {
  std::uint32_t clock_rate = 90000;
  SequenceUnwrapper unwrapper;
  // The first unwrapped sequence number. It stays unset until a packet arrives, and poll leaves
  // streams without it out of the receiver report.
  std::optional<std::int64_t> base;
  std::int64_t highest = 0;
  std::uint64_t received = 0;
  std::uint64_t expected_prior = 0;
  std::uint64_t received_prior = 0;
  double jitter = 0;
  std::optional<double> last_transit;
  std::uint32_t last_sr = 0;  // middle 32 bits of the last SR's NTP time
  std::optional<MediaTime> last_sr_arrival;

  // transit is the arrival time in RTP clock units minus the packet's timestamp; jitter moves 1/16
  // of the way toward each new absolute transit difference. Example: jitter 0 and a difference of
  // 160 give jitter 10.
  void add(const RtpPacket& packet, MediaTime arrival) {
    const std::int64_t seq = unwrapper.unwrap(packet.header.sequence_number);
    if (!base) {
      base = seq;
      highest = seq;
    }
    // Duplicates still increment received, so total loss can go negative. The clamp in report
    // keeps it within the signed 24-bit range.
    highest = std::max(highest, seq);
    ++received;
    // Only differences between transits are used, so the epoch offset cancels out.
    const double arrival_units = duration<double>(arrival.time_since_epoch()).count() * clock_rate;
    const double transit = arrival_units - packet.header.timestamp;
    if (last_transit) jitter += (std::abs(transit - *last_transit) - jitter) / 16.0;
    last_transit = transit;
  }

  ReceptionReport report(std::uint32_t ssrc, MediaTime now) {
    ReceptionReport r;
    r.ssrc = ssrc;
    // expected counts every number from base to highest. Example: base 1,000, highest 1,099 and 95
    // received give expected 100 and total_lost 5.
    const auto expected = static_cast<std::uint64_t>(highest - *base + 1);
    const std::int64_t lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(received);
    r.total_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
    const auto expected_interval = static_cast<std::int64_t>(expected - expected_prior);
    const auto received_interval = static_cast<std::int64_t>(received - received_prior);
    const std::int64_t lost_interval = expected_interval - received_interval;
    expected_prior = expected;
    received_prior = received;
    // Interval loss in 1/256ths: 5 lost of 100 expected since the last report gives (5 << 8) / 100
    // = 12. Negative interval loss, from duplicates, reports 0. The priors are updated above, so
    // each call closes one interval.
    r.fraction_lost = expected_interval == 0 || lost_interval <= 0
                          ? 0
                          : static_cast<std::uint8_t>(std::min<std::int64_t>(255, (lost_interval << 8) / expected_interval));
    r.last_sequence_number = static_cast<std::uint32_t>(highest);
    r.jitter = static_cast<std::uint32_t>(jitter);
    if (last_sr_arrival) {
      r.last_sender_report = last_sr;
      // Delay since the last SR, in 1/65536 s: 0.5 s gives 32,768. Without a received SR, both
      // fields keep ReceptionReport's defaults.
      r.delay = static_cast<std::uint32_t>(duration<double>(now - *last_sr_arrival).count() * 65536.0);
    }
    return r;
  }
};

class Reports final : public RtcpSource, public std::enable_shared_from_this<Reports> {
 public:
  Reports(std::shared_ptr<Clock> clock, ReportSettings settings)
      : RtcpSource(settings.interval), clock_(std::move(clock)), receiver_ssrc_(std::random_device{}()) {}
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) override {
    std::lock_guard lock(mutex_);
    // A clock rate of 0 falls back to 90,000. Rebinding an SSRC resets its counts.
    sent_[info.ssrc] = SendStats{info.clock_rate ? info.clock_rate : 90000};
    return std::make_shared<Counter>(weak_from_this(), info.ssrc, std::move(writer));
  }
  void unbind_local_stream(const StreamInfo& info) override {
    std::lock_guard lock(mutex_);
    sent_.erase(info.ssrc);
  }
  std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo& info, std::shared_ptr<RtpReader> reader) override {
    std::lock_guard lock(mutex_);
    ReceiveStats stats;
    stats.clock_rate = info.clock_rate ? info.clock_rate : 90000;
    received_.insert_or_assign(info.ssrc, std::move(stats));
    return std::make_shared<RemoteCounter>(weak_from_this(), info.ssrc, std::move(reader));
  }
  void unbind_remote_stream(const StreamInfo& info) override {
    std::lock_guard lock(mutex_);
    received_.erase(info.ssrc);
  }
  std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) override {
    return std::make_shared<SrListener>(weak_from_this(), std::move(reader));
  }

  // Builds one SR per local stream that has sent at least one packet, and a single RR covering
  // every remote stream that has received one. All SRs in the round share one NTP stamp.
  void poll(MediaTime now) override {
    if (!due(now)) return;
    std::vector<RtcpPacket> reports;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t ntp = ntp_time(clock_->wall_now());
      for (const auto& [ssrc, s] : sent_) {
        if (s.packets == 0) continue;
        // The RTP time of this instant, carried on from the last packet sent.
        const double elapsed = duration<double>(now - s.last_sent).count();
        // The unsigned addition wraps modulo 2^32, like RTP timestamps.
        const auto rtp_time = static_cast<std::uint32_t>(
            s.last_timestamp + static_cast<std::uint32_t>(std::llround(elapsed * s.clock_rate)));
        reports.push_back(SenderReport{ssrc, ntp, rtp_time, s.packets, s.octets, {}});
      }
      if (!received_.empty()) {
        ReceiverReport rr{receiver_ssrc_, {}};
        for (auto& [ssrc, r] : received_) {
          if (r.base) rr.reports.push_back(r.report(ssrc, now));
        }
        if (!rr.reports.empty()) reports.push_back(std::move(rr));
      }
    }
    send(reports);
  }

 private:
  class Counter final : public RtpWriter {
   public:
    Counter(std::weak_ptr<Reports> owner, std::uint32_t ssrc, std::shared_ptr<RtpWriter> next)
        : owner_(std::move(owner)), ssrc_(ssrc), next_(std::move(next)) {}
    boost::asio::awaitable<RtpResult<std::size_t>> write(const RtpPacket& packet, const Attributes& attributes) override {
      // Counting happens before the write, so packets whose write fails are still counted.
      if (auto owner = owner_.lock()) owner->sent(ssrc_, packet);
      co_return co_await next_->write(packet, attributes);
    }

   private:
    std::weak_ptr<Reports> owner_;
    std::uint32_t ssrc_;
    std::shared_ptr<RtpWriter> next_;
  };

  class RemoteCounter final : public RtpReader {
   public:
    RemoteCounter(std::weak_ptr<Reports> owner, std::uint32_t ssrc, std::shared_ptr<RtpReader> next)
        : owner_(std::move(owner)), ssrc_(ssrc), next_(std::move(next)) {}
    void read(const RtpPacket& packet, MediaTime arrival) override {
      if (auto owner = owner_.lock()) {
        std::lock_guard lock(owner->mutex_);
        if (auto it = owner->received_.find(ssrc_); it != owner->received_.end()) it->second.add(packet, arrival);
      }
      next_->read(packet, arrival);
    }

   private:
    std::weak_ptr<Reports> owner_;
    std::uint32_t ssrc_;
    std::shared_ptr<RtpReader> next_;
  };

  // Remembers each remote sender report for the LSR and DLSR of our receiver reports.
  class SrListener final : public RtcpReader {
   public:
    SrListener(std::weak_ptr<Reports> owner, std::shared_ptr<RtcpReader> next)
        : owner_(std::move(owner)), next_(std::move(next)) {}
    void read(std::span<const RtcpPacket> batch, MediaTime arrival) override {
      if (auto owner = owner_.lock()) {
        std::lock_guard lock(owner->mutex_);
        for (const auto& packet : batch) {
          const auto* sr = std::get_if<SenderReport>(&packet);
          if (!sr) continue;
          if (auto it = owner->received_.find(sr->ssrc); it != owner->received_.end()) {
            // Only SRs from SSRCs bound as remote streams are remembered. The compact NTP form is
            // what the RR echoes as its last-SR field.
            it->second.last_sr = ntp_compact(sr->ntp_time);
            it->second.last_sr_arrival = arrival;
          }
        }
      }
      next_->read(batch, arrival);
    }

   private:
    std::weak_ptr<Reports> owner_;
    std::shared_ptr<RtcpReader> next_;
  };

  // Does nothing for an SSRC no longer bound; last_sent is stamped at write time.
  void sent(std::uint32_t ssrc, const RtpPacket& packet) {
    std::lock_guard lock(mutex_);
    auto it = sent_.find(ssrc);
    if (it == sent_.end()) return;
    ++it->second.packets;
    it->second.octets += static_cast<std::uint32_t>(packet.payload.size());
    it->second.last_timestamp = packet.header.timestamp;
    it->second.last_sent = clock_->now();
  }

  std::shared_ptr<Clock> clock_;
  // One random SSRC names this receiver in every RR it sends.
  std::uint32_t receiver_ssrc_;
  std::mutex mutex_;
  std::map<std::uint32_t, SendStats> sent_;
  std::map<std::uint32_t, ReceiveStats> received_;
};

}  // namespace

std::shared_ptr<InterceptorBuilder> reports_builder(std::shared_ptr<Clock> clock, ReportSettings settings) {
  return make_builder([clock, settings] { return std::make_shared<Reports>(clock, settings); });
}

}  // namespace quillmere_webrtc::media
