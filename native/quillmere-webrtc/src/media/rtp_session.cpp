/*
 * Runs the RTP side of one connection: an interceptor chain built from a registry, an SRTP
 * session, a datagram send callback and a set of H.264 video senders. Outgoing video goes from
 * Sender::write_sample through the chain's writer down to TransportRtpWriter, then send_rtp
 * protects it and hands it to the callback; chain RTCP follows TransportRtcpWriter and send_rtcp.
 * Incoming datagrams enter receive, are unprotected and parsed, pass to the chain's RTCP reader
 * and return through DispatchReader to each sender, which queues batches naming its SSRC for
 * read_rtcp. Nothing moves until start_srtp succeeds, a sender cannot write before
 * bind_video_sender, and close stops every sender and the chain.
 */
#include "media/rtp_session.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <random>

#include "media/async_queue.hpp"
#include "media/h264_packetizer.hpp"
#include "quillmere_base/log.hpp"

namespace quillmere_webrtc::media {

namespace asio = boost::asio;
using quillmere_base::fail;

namespace {

const quillmere_base::log::Logger log{"quillmere_webrtc::media"};

// H.264 RTP timestamps run at 90 kHz.
constexpr std::uint32_t kVideoClockRate = 90000;
// Compound RTCP packets waiting for the reader; the viewer sends a few per second.
constexpr std::size_t kRtcpBacklog = 256;

// Error returned once the session is gone or a sender has stopped.
RtpError closed() { return {RtpError::Kind::Closed, {}}; }

// Whether a report is about the given SSRC.
bool names(const RtcpPacket& packet, std::uint32_t ssrc) {
  auto in_blocks = [ssrc](const std::vector<ReceptionReport>& reports) {
    return std::any_of(reports.begin(), reports.end(), [ssrc](const ReceptionReport& r) { return r.ssrc == ssrc; });
  };
  // SR and RR match through their report blocks, and FIR through its media SSRC or any entry.
  // OtherRtcp never matches; every other kind matches through media_ssrc.
  return std::visit(
      [&](const auto& p) -> bool {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport> || std::is_same_v<T, ReceiverReport>) {
          return in_blocks(p.reports);
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          return p.media_ssrc == ssrc ||
                 std::any_of(p.entries.begin(), p.entries.end(), [ssrc](const FirEntry& e) { return e.ssrc == ssrc; });
        } else if constexpr (std::is_same_v<T, OtherRtcp>) {
          return false;
        } else {
          return p.media_ssrc == ssrc;
        }
      },
      packet);
}

std::uint32_t random32() {
  // One generator per thread, seeded once from random_device, so calls need no lock.
  static thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint32_t>(engine());
}

class DispatchReader final : public RtcpReader {
 public:
  explicit DispatchReader(std::function<void(std::span<const RtcpPacket>)> deliver) : deliver_(std::move(deliver)) {}
  // Passes each parsed batch on; the arrival time is not used.
  void read(std::span<const RtcpPacket> batch, MediaTime) override { deliver_(batch); }

 private:
  std::function<void(std::span<const RtcpPacket>)> deliver_;
};

class TransportRtcpWriter final : public RtcpWriter {
 public:
  // Holds the session weakly, so this writer never keeps the session alive. Once the session is
  // gone, every write fails as closed.
  explicit TransportRtcpWriter(std::weak_ptr<RtpSession> session) : session_(std::move(session)) {}
  RtpResult<void> write(std::span<const RtcpPacket> packets) override {
    auto session = session_.lock();
    if (!session) return fail(closed());
    // All packets are serialised into one compound datagram before protection.
    return session->send_rtcp(write_rtcp(packets));
  }

 private:
  std::weak_ptr<RtpSession> session_;
};

}  // namespace

// ---- the video sender -----------------------------------------------------

class RtpSession::Sender final : public VideoSender {
 public:
  // Sequence number and timestamp start at random values; the SSRC comes from the caller.
  Sender(std::weak_ptr<RtpSession> session, std::uint32_t ssrc)
      : session_(std::move(session)),
        ssrc_(ssrc),
        sequence_(static_cast<std::uint16_t>(random32())),
        timestamp_base_(random32()),
        rtcp_(kRtcpBacklog) {}

  std::uint32_t ssrc() const override { return ssrc_; }

  // The share is clamped to 0..1 and read by drop_next for each outgoing packet.
  void drop_outgoing(double share) override { drop_share_.store(std::clamp(share, 0.0, 1.0)); }

  // Idempotent. The chain and stream info are copied under the lock, then the queue is closed and
  // the stream unbound outside it, so the chain is never called with mutex_ held. Setting stopped_
  // makes later write_sample calls fail as closed.
  void stop() override {
    std::shared_ptr<Interceptor> chain;
    std::optional<StreamInfo> info;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      writer_.reset();
      info = info_;
      if (auto session = session_.lock()) chain = session->chain_;
    }
    rtcp_.close();
    // Only a bound sender has info, so unbinding happens only after bind.
    if (chain && info) chain->unbind_local_stream(*info);
  }

  asio::awaitable<RtpResult<std::vector<RtcpPacket>>> read_rtcp() override {
    // Waits for the next batch; an empty result means stop has closed the queue.
    auto batch = co_await rtcp_.pop(asio::use_awaitable);
    if (!batch) co_return fail(closed());
    co_return std::move(*batch);
  }

  asio::awaitable<RtpResult<void>> write_sample(std::span<const std::uint8_t> access_unit,
                                                std::chrono::nanoseconds duration) override {
    std::shared_ptr<RtpWriter> writer;
    RtpHeader header;
    std::string mid;
    std::optional<std::uint8_t> mid_extension;
    std::optional<std::uint8_t> transport_cc_extension;
    // Packetizing happens before the lock is taken.
    std::vector<std::vector<std::uint8_t>> payloads = packetize_h264(access_unit);
    auto session = session_.lock();
    {
      std::lock_guard lock(mutex_);
      // If the session is gone or the sender stopped, the write ends as closed before anything is
      // sent.
      if (stopped_ || !session) co_return fail(closed());
      if (!writer_) co_return fail(RtpError{RtpError::Kind::Transport, "video stream not negotiated yet"});
      writer = writer_;
      mid = mid_;
      mid_extension = mid_extension_;
      transport_cc_extension = transport_cc_extension_;
      // bind sets info_ together with writer_, so info_ is present whenever writer_ is.
      header.payload_type = info_->payload_type;
      header.ssrc = ssrc_;
      // 90 kHz time from the running total of sample durations, so rounding never drifts.
      elapsed_ += std::max(duration, std::chrono::nanoseconds::zero());
      // Example: three frames of 33,333,333 ns total 99,999,999 ns, giving 8999 ticks. Summing
      // each frame's rounded 2999 would give only 8997. Negative durations count as zero.
      header.timestamp =
          timestamp_base_ + static_cast<std::uint32_t>(elapsed_.count() * kVideoClockRate / 1'000'000'000);
    }
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      RtpPacket packet{header, std::move(payloads[i])};
      // Only the last packet of the access unit carries the marker.
      packet.header.marker = i + 1 == payloads.size();
      // The sequence counter is atomic and wraps at 65535, so it can be used outside the lock.
      packet.header.sequence_number = sequence_.fetch_add(1);
      if (mid_extension && !mid.empty()) {
        packet.header.set_extension(*mid_extension,
                                    std::span(reinterpret_cast<const std::uint8_t*>(mid.data()), mid.size()));
      }
      if (transport_cc_extension) {
        // The transport-wide number is shared by all senders of the session and written
        // big-endian, so 258 becomes 0x01 0x02.
        const std::uint16_t seq = session->transport_sequence_.fetch_add(1);
        const std::uint8_t value[2] = {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
        packet.header.set_extension(*transport_cc_extension, value);
      }
      // The first failed write returns its error, and the rest of the access unit is not sent.
      auto written = co_await writer->write(packet, Attributes{});
      if (!written) co_return fail(written.error());
    }
    co_return RtpResult<void>{};
  }

  // Binds the stream through the chain once negotiation has fixed its parameters.
  void bind(const std::shared_ptr<Interceptor>& chain, const VideoStreamParameters& params,
            std::shared_ptr<RtpWriter> transport) {
    StreamInfo info;
    info.id = "video";
    info.ssrc = ssrc_;
    info.payload_type = params.payload_type;
    info.mime_type = "video/H264";
    info.clock_rate = kVideoClockRate;
    info.rtcp_feedback = params.rtcp_feedback;
    info.transport_cc_extension = params.transport_cc_extension;
    info.mid_extension = params.mid_extension;
    // The chain is called before the lock is taken. If stop ran in the meantime, the returned
    // writer is discarded and nothing is stored.
    auto writer = chain->bind_local_stream(info, std::move(transport));
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    mid_ = params.mid;
    mid_extension_ = params.mid_extension;
    transport_cc_extension_ = params.transport_cc_extension;
    info_ = std::move(info);
    writer_ = std::move(writer);
  }

  void deliver(std::span<const RtcpPacket> batch) {
    // A batch is kept whole if any packet names this sender's SSRC, so it may also carry packets
    // about others.
    if (!std::any_of(batch.begin(), batch.end(), [this](const RtcpPacket& p) { return names(p, ssrc_); })) return;
    // When push refuses the batch, the batch is dropped. The debug line is rate-limited to once
    // per ten seconds and reports how many messages were held back.
    if (!rtcp_.push(std::vector<RtcpPacket>(batch.begin(), batch.end()))) {
      static quillmere_base::log::RateLimit limit(std::chrono::seconds(10));
      if (auto suppressed = limit.allow(std::chrono::steady_clock::now())) {
        log.debug("RTCP reader behind; dropped a batch ({} more not logged)", *suppressed);
      }
    }
  }

  // Whether to drop the next outgoing packet: evenly spread, so a share of
  // 0.05 drops exactly every twentieth packet.
  bool drop_next() {
    const double share = drop_share_.load();
    if (share <= 0) return false;
    // sent_ counts only packets seen while dropping is on. Example with 0.05: n = 19 gives
    // floor(1.0) = 1 > floor(0.95) = 0, so the twentieth packet is dropped.
    const std::uint64_t n = sent_.fetch_add(1);
    return std::floor(static_cast<double>(n + 1) * share) > std::floor(static_cast<double>(n) * share);
  }

 private:
  std::weak_ptr<RtpSession> session_;
  const std::uint32_t ssrc_;
  // sequence_ and the two counters below are atomic because they are used outside mutex_.
  std::atomic<std::uint16_t> sequence_;
  const std::uint32_t timestamp_base_;
  AsyncQueue<std::vector<RtcpPacket>> rtcp_;
  std::atomic<double> drop_share_{0};
  std::atomic<std::uint64_t> sent_{0};

  // mutex_ guards the fields declared after it.
  std::mutex mutex_;
  bool stopped_ = false;
  std::chrono::nanoseconds elapsed_{0};
  std::optional<StreamInfo> info_;
  std::shared_ptr<RtpWriter> writer_;
  std::string mid_;
  std::optional<std::uint8_t> mid_extension_;
  std::optional<std::uint8_t> transport_cc_extension_;
};

namespace {

// The bottom of a local stream's chain: serialise, protect, send.
class TransportRtpWriter final : public RtpWriter {
 public:
  // drop is asked once per packet whether to discard it.
  TransportRtpWriter(std::weak_ptr<RtpSession> session, std::function<bool()> drop)
      : session_(std::move(session)), drop_(std::move(drop)) {}
  asio::awaitable<RtpResult<std::size_t>> write(const RtpPacket& packet, const Attributes&) override {
    auto session = session_.lock();
    if (!session) co_return fail(closed());
    std::vector<std::uint8_t> bytes = write_rtp(packet);
    // The packet is serialised first, so a dropped packet reports its real size and looks sent to
    // the chain.
    if (drop_()) co_return bytes.size();  // lost on the way, as far as anyone can tell
    co_return session->send_rtp(std::move(bytes));
  }

 private:
  std::weak_ptr<RtpSession> session_;
  std::function<bool()> drop_;
};

}  // namespace

// ---- the session ----------------------------------------------------------

RtpSession::RtpSession(std::shared_ptr<Clock> clock, std::shared_ptr<Interceptor> chain, SendDatagram send)
    : clock_(std::move(clock)), chain_(std::move(chain)), send_(std::move(send)) {}

RtpSession::~RtpSession() = default;

RtpResult<std::shared_ptr<RtpSession>> RtpSession::create(std::shared_ptr<Clock> clock,
                                                          const InterceptorRegistry& registry, SendDatagram send) {
  // Builds the interceptor chain named "rtp"; a registry error fails create.
  auto chain = registry.build("rtp");
  if (!chain) return fail(chain.error());
  std::shared_ptr<RtpSession> session(new RtpSession(std::move(clock), std::move(*chain), std::move(send)));
  std::weak_ptr<RtpSession> weak = session;
  // The reader and writer capture only a weak pointer, so the chain stored in the session holds no
  // strong reference back to it.
  session->rtcp_reader_ = session->chain_->bind_rtcp_reader(std::make_shared<DispatchReader>(
      [weak](std::span<const RtcpPacket> batch) {
        if (auto s = weak.lock()) s->deliver(batch);
      }));
  session->rtcp_writer_ = session->chain_->bind_rtcp_writer(std::make_shared<TransportRtcpWriter>(weak));
  return session;
}

RtpResult<void> RtpSession::start_srtp(const SrtpKeys& keys) {
  // Replaces any earlier SRTP session. Callers that already fetched the old one keep using it.
  auto srtp = SrtpSession::create(keys);
  if (!srtp) return fail(srtp.error());
  std::lock_guard lock(mutex_);
  srtp_ = std::move(*srtp);
  return {};
}

// Maps the negotiated protection profile id to an SrtpProfile and joins each key with its salt,
// key first.
RtpResult<void> RtpSession::start_srtp(const quillmere_webrtc::SrtpKeys& keys) {
  SrtpKeys ours;
  switch (keys.profile) {
    case 0x0001: ours.profile = SrtpProfile::Aes128CmHmacSha1_80; break;
    case 0x0007: ours.profile = SrtpProfile::AeadAes128Gcm; break;
    default: return fail(RtpError{RtpError::Kind::Srtp, "unsupported SRTP profile " + std::to_string(keys.profile)});
  }
  ours.local_key_salt = keys.local_key;
  ours.local_key_salt.insert(ours.local_key_salt.end(), keys.local_salt.begin(), keys.local_salt.end());
  ours.remote_key_salt = keys.remote_key;
  ours.remote_key_salt.insert(ours.remote_key_salt.end(), keys.remote_salt.begin(), keys.remote_salt.end());
  return start_srtp(ours);
}

// Returns a shared copy, so sending and receiving use it without holding mutex_.
std::shared_ptr<SrtpSession> RtpSession::srtp() const {
  std::lock_guard lock(mutex_);
  return srtp_;
}

std::shared_ptr<VideoSender> RtpSession::add_video_sender(std::optional<std::uint32_t> ssrc) {
  // Without an SSRC, a random one is drawn. On a closed session the sender is stopped at once but
  // is still kept and returned.
  auto sender = std::make_shared<Sender>(weak_from_this(), ssrc.value_or(random32()));
  std::lock_guard lock(mutex_);
  if (closed_) sender->stop();
  senders_.push_back(sender);
  return sender;
}

RtpResult<void> RtpSession::bind_video_sender(const std::shared_ptr<VideoSender>& sender,
                                              const VideoStreamParameters& params) {
  std::shared_ptr<Sender> ours;
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : senders_) {
      // Identity is by pointer, so only a sender created by this session's add_video_sender is
      // accepted.
      if (s == sender) ours = s;
    }
  }
  if (!ours) return fail(RtpError{RtpError::Kind::Transport, "not a sender of this connection"});
  std::weak_ptr<Sender> weak = ours;
  // The drop callback holds the sender weakly; once the sender is gone, nothing is dropped.
  ours->bind(chain_, params, std::make_shared<TransportRtpWriter>(weak_from_this(), [weak] {
               auto s = weak.lock();
               return s && s->drop_next();
             }));
  return {};
}

RtpResult<std::size_t> RtpSession::send_rtp(std::vector<std::uint8_t> packet) {
  auto srtp = this->srtp();
  if (!srtp) return fail(RtpError{RtpError::Kind::Transport, "SRTP not keyed yet"});
  // protect_rtp works in place, so the returned size is that of the protected packet.
  if (auto protectd = srtp->protect_rtp(packet); !protectd) return fail(protectd.error());
  if (!send_(packet)) return fail(RtpError{RtpError::Kind::Transport, "the connection did not take the packet"});
  return packet.size();
}

RtpResult<void> RtpSession::send_rtcp(std::vector<std::uint8_t> packet) {
  auto srtp = this->srtp();
  if (!srtp) return fail(RtpError{RtpError::Kind::Transport, "SRTP not keyed yet"});
  if (auto protectd = srtp->protect_rtcp(packet); !protectd) return fail(protectd.error());
  if (!send_(packet)) return fail(RtpError{RtpError::Kind::Transport, "the connection did not take the packet"});
  return {};
}

void RtpSession::receive(std::span<const std::uint8_t> datagram) {
  auto srtp = this->srtp();
  // Before start_srtp, incoming datagrams are dropped without a log line.
  if (!srtp) return;
  std::vector<std::uint8_t> packet(datagram.begin(), datagram.end());
  const auto arrival = clock_->now();
  // RTP and RTCP share the transport; looks_like_rtcp decides from the second byte before anything
  // is unprotected.
  if (looks_like_rtcp(datagram)) {
    if (auto clear = srtp->unprotect_rtcp(packet); !clear) {
      log.debug("dropped an RTCP packet: {}", clear.error().to_string());
      return;
    }
    auto batch = parse_rtcp(packet);
    if (!batch) {
      log.debug("dropped an RTCP packet: {}", batch.error().to_string());
      return;
    }
    // The arrival time passed here was read before unprotecting.
    rtcp_reader_->read(*batch, arrival);
    return;
  }
  // The host receives no media; RTP from the viewer only needs to be authentic.
  if (auto clear = srtp->unprotect_rtp(packet); !clear) log.debug("dropped an RTP packet: {}", clear.error().to_string());
}

// Copies the sender list under the lock and calls each sender outside it, so sender work never
// runs with mutex_ held.
void RtpSession::deliver(std::span<const RtcpPacket> batch) {
  std::vector<std::shared_ptr<Sender>> senders;
  {
    std::lock_guard lock(mutex_);
    senders = senders_;
  }
  for (const auto& sender : senders) sender->deliver(batch);
}

// Passes the current clock time to the chain's poll.
void RtpSession::poll() { chain_->poll(clock_->now()); }

// Idempotent. The first call swaps the senders out under the lock, stops each one outside it, then
// closes the chain and ignores the result.
void RtpSession::close() {
  std::vector<std::shared_ptr<Sender>> senders;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    senders.swap(senders_);
  }
  for (const auto& sender : senders) sender->stop();
  (void)chain_->close();
}

}  // namespace quillmere_webrtc::media

namespace quillmere_webrtc {

// Adds the default interceptor builders in a fixed order. The pacer is optional and left out when
// null, and the NACK generator runs with a 20 ms interval.
void register_default_interceptors(InterceptorRegistry& registry, std::shared_ptr<InterceptorBuilder> pacer,
                                   std::shared_ptr<quillmere_base::Clock> clock) {
  registry.add(media::nack_responder_builder());
  if (pacer) registry.add(std::move(pacer));
  registry.add(media::nack_generator_builder({.interval = std::chrono::milliseconds(20)}));
  registry.add(media::reports_builder(std::move(clock)));
  registry.add(media::transport_cc_receiver_builder());
}

}  // namespace quillmere_webrtc


