// Receiver-side transport-wide congestion-control feedback.
#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "media/bytes.hpp"
#include "media/interceptors.hpp"

namespace quillmere_webrtc::media {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// Arrival deltas are counted in 250 µs ticks.
constexpr std::int64_t kTickUs = 250;
// The reference time is counted in 64 ms units.
constexpr std::int64_t kReferenceUs = 64'000;

class TransportCcReceiver final : public RtcpSource, public std::enable_shared_from_this<TransportCcReceiver> {
 public:
  // The feedback's own sender SSRC is drawn at random once per receiver.
  explicit TransportCcReceiver(TransportCcSettings settings)
      : RtcpSource(settings.interval), sender_ssrc_(std::random_device{}()) {}
  std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo& info, std::shared_ptr<RtpReader> reader) override {
    // Streams without the negotiated extension id get no recorder, and their packets never reach
    // the feedback.
    if (!info.transport_cc_extension) return reader;
    return std::make_shared<Recorder>(weak_from_this(), *info.transport_cc_extension, std::move(reader));
  }

  void poll(MediaTime now) override {
    if (!due(now)) return;
    std::vector<RtcpPacket> feedback;
    {
      std::lock_guard lock(mutex_);
      // With nothing recorded since the last report, no packet is sent. Sending happens after the
      // lock is released.
      if (arrivals_.empty()) return;
      feedback.emplace_back(build());
      arrivals_.clear();
    }
    send(feedback);
  }

 private:
  class Recorder final : public RtpReader {
   public:
    Recorder(std::weak_ptr<TransportCcReceiver> owner, std::uint8_t id, std::shared_ptr<RtpReader> next)
        : owner_(std::move(owner)), id_(id), next_(std::move(next)) {}
    // The recorder holds its owner weakly, so it keeps working after the receiver is gone; every
    // packet is passed on to `next_` whether or not it carried the extension.
    void read(const RtpPacket& packet, MediaTime arrival) override {
      const auto* ext = packet.header.extension(id_);
      if (ext && ext->value.size() >= 2) {
        if (auto owner = owner_.lock()) owner->record(packet.header.ssrc, bytes::be16(ext->value.data()), arrival);
      }
      next_->read(packet, arrival);
    }

   private:
    std::weak_ptr<TransportCcReceiver> owner_;
    std::uint8_t id_;
    std::shared_ptr<RtpReader> next_;
  };

  void record(std::uint32_t ssrc, std::uint16_t seq, MediaTime arrival) {
    std::lock_guard lock(mutex_);
    // The media SSRC is that of the last packet recorded, and a repeated sequence number
    // overwrites the earlier arrival.
    media_ssrc_ = ssrc;
    arrivals_[unwrapper_.unwrap(seq)] = duration_cast<microseconds>(arrival.time_since_epoch()).count();
  }

  // One feedback packet covering every sequence number from the lowest to the highest seen.
  TransportLayerCc build() {
    TransportLayerCc cc;
    cc.sender_ssrc = sender_ssrc_;
    cc.media_ssrc = media_ssrc_;
    const std::int64_t base = arrivals_.begin()->first;
    // The range is capped at 65535 sequence numbers, and any arrivals past it are lost when poll
    // clears the map.
    const std::int64_t last = std::min(arrivals_.rbegin()->first, base + 0xFFFE);
    cc.base_sequence_number = static_cast<std::uint16_t>(base);
    cc.feedback_count = feedback_count_++;
    const std::int64_t first_us = std::min_element(arrivals_.begin(), arrivals_.end(), [](auto& a, auto& b) {
                                    return a.second < b.second;
                                  })->second;
    // The reference is taken from the earliest arrival time, not from the base number's. For
    // example, a first arrival at 1,000,000 µs gives reference 15, so counting starts at 960,000
    // µs.
    const std::int64_t reference = first_us / kReferenceUs;
    cc.reference_time = static_cast<std::int32_t>(reference & 0x7FFFFF);
    std::int64_t previous_us = reference * kReferenceUs;
    for (std::int64_t seq = base; seq <= last; ++seq) {
      auto it = arrivals_.find(seq);
      if (it == arrivals_.end()) {
        // A sequence number with no recorded arrival gets a default-constructed delta.
        cc.deltas.emplace_back();
        continue;
      }
      // Continuing the example, an arrival at 1,000,500 µs gives (1,000,500 - 960,000) / 250 = 162
      // ticks. `previous_us` then advances by whole ticks, so the truncation error never builds
      // up, and a gap too large for int16 saturates.
      const std::int64_t ticks = std::clamp<std::int64_t>((it->second - previous_us) / kTickUs, INT16_MIN, INT16_MAX);
      cc.deltas.emplace_back(static_cast<std::int16_t>(ticks));
      previous_us += ticks * kTickUs;
    }
    return cc;
  }

  std::uint32_t sender_ssrc_;
  std::mutex mutex_;
  SequenceUnwrapper unwrapper_;
  std::map<std::int64_t, std::int64_t> arrivals_;  // unwrapped sequence number -> arrival in µs
  std::uint32_t media_ssrc_ = 0;
  std::uint8_t feedback_count_ = 0;
};

}  // namespace

std::shared_ptr<InterceptorBuilder> transport_cc_receiver_builder(TransportCcSettings settings) {
  // Each builder call creates a fresh receiver with its own sequence state and feedback count.
  return make_builder([settings] { return std::make_shared<TransportCcReceiver>(settings); });
}

}  // namespace quillmere_webrtc::media
