// NACK responder (sender side) and NACK generator (receiver side).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <random>

#include "media/interceptors.hpp"

namespace quillmere_webrtc::media {

namespace asio = boost::asio;

// The first value is returned unchanged. After that, each step is the signed 16-bit distance from
// the last value. Example: last 65,535 then 2 gives delta +3 and result 65,538. A following 65,534
// (delta −4) moves last_ back to 65,534, and later values are measured from there.
std::int64_t SequenceUnwrapper::unwrap(std::uint16_t seq) {
  if (!last_) {
    last_ = seq;
    return seq;
  }
  const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*last_)));
  *last_ += delta;
  return *last_;
}

namespace {

// ---- responder ------------------------------------------------------------

// The packets recently sent on one stream and the writer that sends them again.
struct SentHistory {
  // size must be nonzero, since slots are chosen by sequence number modulo it.
  SentHistory(std::size_t size, std::shared_ptr<RtpWriter> writer) : ring(size), next(std::move(writer)) {}

  std::mutex mutex;
  std::vector<std::optional<RtpPacket>> ring;  // indexed by sequence number modulo its size
  std::shared_ptr<RtpWriter> next;
  // Set by the first recorded write and never changed afterwards. resend does nothing until it is
  // set, so nothing can be retransmitted before the stream has sent a packet.
  std::optional<asio::any_io_executor> executor;  // where the stream writes from

  void record(const RtpPacket& packet, const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex);
    // A newer packet overwrites whichever older one shared its slot; resend tells them apart by
    // comparing the stored sequence number.
    ring[packet.header.sequence_number % ring.size()] = packet;
    if (!executor) executor = ex;
  }
};

class RecordingWriter final : public RtpWriter {
 public:
  explicit RecordingWriter(std::shared_ptr<SentHistory> history) : history_(std::move(history)) {}
  // The packet is recorded before it is passed on, so it stays in the history even if the
  // downstream write fails.
  asio::awaitable<RtpResult<std::size_t>> write(const RtpPacket& packet, const Attributes& attributes) override {
    history_->record(packet, co_await asio::this_coro::executor);
    co_return co_await history_->next->write(packet, attributes);
  }

 private:
  std::shared_ptr<SentHistory> history_;
};

class NackResponder final : public PassThroughInterceptor, public std::enable_shared_from_this<NackResponder> {
 public:
  explicit NackResponder(NackResponderSettings settings) : settings_(settings) {}

  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) override {
    // Streams without "nack" are neither wrapped nor recorded, so NACKs naming their SSRC are
    // ignored.
    if (!info.has_feedback("nack")) return writer;
    auto history = std::make_shared<SentHistory>(settings_.history, std::move(writer));
    std::lock_guard lock(mutex_);
    // Binding the same SSRC again replaces its history with an empty one.
    streams_[info.ssrc] = history;
    return std::make_shared<RecordingWriter>(std::move(history));
  }
  void unbind_local_stream(const StreamInfo& info) override {
    std::lock_guard lock(mutex_);
    streams_.erase(info.ssrc);
  }
  std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) override {
    return std::make_shared<Reader>(weak_from_this(), std::move(reader));
  }

 private:
  class Reader final : public RtcpReader {
   public:
    Reader(std::weak_ptr<NackResponder> owner, std::shared_ptr<RtcpReader> next)
        : owner_(std::move(owner)), next_(std::move(next)) {}
    // NACKs are answered first, then the whole batch, NACKs included, is still passed down. Once
    // the responder is gone the batch is only forwarded.
    void read(std::span<const RtcpPacket> batch, MediaTime arrival) override {
      if (auto owner = owner_.lock()) {
        for (const auto& packet : batch) {
          if (const auto* nack = std::get_if<TransportLayerNack>(&packet)) owner->resend(*nack);
        }
      }
      next_->read(batch, arrival);
    }

   private:
    std::weak_ptr<NackResponder> owner_;
    std::shared_ptr<RtcpReader> next_;
  };

  // Copies the packets out under the history lock and writes them only after the lock is released.
  // Requested sequence numbers no longer in the ring are skipped.
  void resend(const TransportLayerNack& nack) {
    std::shared_ptr<SentHistory> history;
    {
      std::lock_guard lock(mutex_);
      auto it = streams_.find(nack.media_ssrc);
      if (it == streams_.end()) return;
      history = it->second;
    }
    std::vector<RtpPacket> packets;
    asio::any_io_executor executor;
    {
      std::lock_guard lock(history->mutex);
      if (!history->executor) return;
      executor = *history->executor;
      for (const std::uint16_t seq : nack.sequence_numbers()) {
        const auto& slot = history->ring[seq % history->ring.size()];
        if (slot && slot->header.sequence_number == seq) packets.push_back(*slot);
      }
    }
    if (packets.empty()) return;
    // Retransmissions go straight to the transport, on the stream's own executor.
    asio::co_spawn(
        executor,
        [next = history->next, packets = std::move(packets)]() -> asio::awaitable<void> {
          for (const auto& packet : packets) co_await next->write(packet, Attributes{});
        },
        asio::detached);
  }

  NackResponderSettings settings_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<SentHistory>> streams_;
};

// ---- generator ------------------------------------------------------------

// Which of the last `size` sequence numbers of a stream have arrived.
class ReceiveLog {
 public:
  explicit ReceiveLog(std::size_t size) : received_(size, false) {}

  // end_ is the highest unwrapped number seen; last_consecutive_ is the number up to which
  // everything has arrived. Example with size 512: end_ 100, then 105 arrives, so slots 101–104
  // are cleared and 105 is set, and missing() lists 101–104 until they come.
  void add(std::uint16_t seq) {
    const std::int64_t s = unwrapper_.unwrap(seq);
    const auto size = static_cast<std::int64_t>(received_.size());
    if (!end_) {
      end_ = s;
      last_consecutive_ = s;
    } else if (s > *end_) {
      if (s - *end_ >= size) {
        // A jump past the whole window: start over from here.
        std::fill(received_.begin(), received_.end(), false);
        last_consecutive_ = s;
      } else {
        // The skipped slots may still hold flags from numbers one window earlier, so they are
        // cleared.
        for (std::int64_t i = *end_ + 1; i < s; ++i) slot(i) = false;
      }
      end_ = s;
    } else if (*end_ - s >= size) {
      return;  // older than the window
    }
    slot(s) = true;
    // Clamps last_consecutive_ into the window so missing() never reads slots that now belong to
    // newer numbers, then advances it over any run of arrivals. Example: size 512 and end_ 1,000
    // give a floor of 489.
    last_consecutive_ = std::max(last_consecutive_, *end_ - size + 1);
    while (last_consecutive_ < *end_ && slot(last_consecutive_ + 1)) ++last_consecutive_;
  }

  // Each number is cast back to its 16-bit form. end_ itself is never listed, because it arrived.
  std::vector<std::uint16_t> missing() const {
    std::vector<std::uint16_t> out;
    if (!end_) return out;
    for (std::int64_t i = last_consecutive_ + 1; i < *end_; ++i) {
      if (!received_[index(i)]) out.push_back(static_cast<std::uint16_t>(i));
    }
    return out;
  }

 private:
  std::size_t index(std::int64_t s) const { return static_cast<std::size_t>(s) % received_.size(); }
  std::vector<bool>::reference slot(std::int64_t s) { return received_[index(s)]; }

  std::vector<bool> received_;
  SequenceUnwrapper unwrapper_;
  std::optional<std::int64_t> end_;
  std::int64_t last_consecutive_ = 0;
};

class NackGenerator final : public RtcpSource, public std::enable_shared_from_this<NackGenerator> {
 public:
  explicit NackGenerator(NackGeneratorSettings settings)
      : RtcpSource(settings.interval), settings_(settings), sender_ssrc_(std::random_device{}()) {}
  std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo& info, std::shared_ptr<RtpReader> reader) override {
    if (!info.has_feedback("nack")) return reader;
    std::lock_guard lock(mutex_);
    // Rebinding an SSRC starts a fresh log and forgets what was received.
    logs_.insert_or_assign(info.ssrc, ReceiveLog(settings_.log_size));
    return std::make_shared<Logger>(weak_from_this(), info.ssrc, std::move(reader));
  }
  void unbind_remote_stream(const StreamInfo& info) override {
    std::lock_guard lock(mutex_);
    logs_.erase(info.ssrc);
  }

  // Sends at most one round per interval, with one NACK per stream that has gaps. The same numbers
  // are asked for again each round until they arrive or leave the window.
  void poll(MediaTime now) override {
    if (!due(now)) return;
    std::vector<RtcpPacket> nacks;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [ssrc, log] : logs_) {
        const auto missing = log.missing();
        if (!missing.empty()) nacks.push_back(TransportLayerNack{sender_ssrc_, ssrc, TransportLayerNack::pairs_for(missing)});
      }
    }
    send(nacks);
  }

 private:
  class Logger final : public RtpReader {
   public:
    Logger(std::weak_ptr<NackGenerator> owner, std::uint32_t ssrc, std::shared_ptr<RtpReader> next)
        : owner_(std::move(owner)), ssrc_(ssrc), next_(std::move(next)) {}
    // The sequence number is logged before the packet is passed on. Packets for an unbound SSRC
    // are only forwarded.
    void read(const RtpPacket& packet, MediaTime arrival) override {
      if (auto owner = owner_.lock()) {
        std::lock_guard lock(owner->mutex_);
        if (auto it = owner->logs_.find(ssrc_); it != owner->logs_.end()) it->second.add(packet.header.sequence_number);
      }
      next_->read(packet, arrival);
    }

   private:
    std::weak_ptr<NackGenerator> owner_;
    std::uint32_t ssrc_;
    std::shared_ptr<RtpReader> next_;
  };

  NackGeneratorSettings settings_;
  std::uint32_t sender_ssrc_;
  std::mutex mutex_;
  std::map<std::uint32_t, ReceiveLog> logs_;
};

}  // namespace

std::shared_ptr<InterceptorBuilder> nack_responder_builder(NackResponderSettings settings) {
  return make_builder([settings] { return std::make_shared<NackResponder>(settings); });
}

std::shared_ptr<InterceptorBuilder> nack_generator_builder(NackGeneratorSettings settings) {
  return make_builder([settings] { return std::make_shared<NackGenerator>(settings); });
}

}  // namespace quillmere_webrtc::media
