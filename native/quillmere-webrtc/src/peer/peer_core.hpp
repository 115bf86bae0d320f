#pragma once
// The state behind a PeerConnection and its DataChannels. Everything here is
// touched on the network thread only, except what is marked otherwise
// (atomics, the handler slots, the send path to the ICE agent).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dtls/dtls_transport.hpp"
#include "ice/ice_agent.hpp"
#include "media/rtp_session.hpp"
#include "net_thread.hpp"
#include "quillmere_webrtc/data_channel.hpp"
#include "quillmere_webrtc/peer_connection.hpp"
#include "sctp/dcep.hpp"
#include "sctp/sctp_transport.hpp"
#include "sdp/sdp.hpp"

namespace quillmere_webrtc::detail {

// A handler slot that can be replaced from any thread while it runs on the
// network thread: the call takes a reference and runs without the lock.
template <class... A>
class HandlerSlot {
 public:
  void set(std::function<void(A...)> fn) {
    auto shared = fn ? std::make_shared<std::function<void(A...)>>(std::move(fn)) : nullptr;
    std::lock_guard lock(mutex_);
    fn_.swap(shared);
  }
  template <class... B>
  void operator()(B&&... args) const {
    std::shared_ptr<std::function<void(A...)>> fn;
    {
      std::lock_guard lock(mutex_);
      fn = fn_;
    }
    if (fn) (*fn)(std::forward<B>(args)...);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<std::function<void(A...)>> fn_;
};

// The video m-line as offered, and what the answer accepted of it.
struct VideoNegotiation {
  std::string mid;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;                     // H.264 as offered
  std::vector<std::uint8_t> accepted_payload_types;  // the answer's list; empty when rejected
  std::uint8_t mid_extension_id = 0;
  std::uint8_t transport_cc_extension_id = 0;
  bool accepted = false;  // the answer kept the m-line (port not 0, payload type present)
  bool nack = false, nack_pli = false, transport_cc = false;  // feedback the answer kept
};

struct Outgoing {
  std::uint32_t ppid;
  std::vector<std::uint8_t> data;
};

struct ChannelCore {
  std::weak_ptr<PeerCore> peer;
  std::string label;
  DataChannelInit init;
  std::atomic<int> stream{-1};
  std::atomic<DataChannelState> state{DataChannelState::Connecting};
  // Accepted by send() and not yet let go by usrsctp: the channel's queue plus
  // what usrsctp holds of it (queued, or in flight and unacknowledged).
  std::atomic<std::size_t> buffered{0};
  bool opened_by_us = true;
  bool reset_sent = false;                 // network thread
  std::deque<Outgoing> queue;              // network thread
  std::shared_ptr<DataChannel> handle;     // keeps the public handle alive while open (network thread)
  HandlerSlot<> on_open, on_close;
  HandlerSlot<const DataChannelMessage&> on_message;
  HandlerSlot<const std::string&> on_error;
};

class PeerCore : public std::enable_shared_from_this<PeerCore> {
 public:
  PeerCore(std::shared_ptr<NetThread> net, Configuration config, std::shared_ptr<dtls::Certificate> certificate);
  ~PeerCore();

  NetThread& net() { return *net_; }

  // All of these run on the network thread.
  Result<void> start(std::vector<ice::ResolvedServer> servers);
  Result<std::shared_ptr<VideoSender>> add_video_track(const VideoTrackInit& init);
  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label, const DataChannelInit& init);
  Result<SessionDescription> create_offer(const OfferOptions& options);
  Result<void> set_local_description(const SessionDescription& offer);
  Result<void> set_remote_description(const SessionDescription& answer);
  Result<void> add_remote_candidate(const IceCandidate& candidate);
  void add_remote_end_of_candidates();
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const { return remote_description_; }
  std::optional<std::string> last_error() const { return last_error_; }
  Stats stats() const;
  void close();

  // Channel operations (network thread).
  void channel_enqueue(const std::shared_ptr<ChannelCore>& channel, Outgoing message);
  void channel_close(const std::shared_ptr<ChannelCore>& channel);
  std::uint32_t remote_max_message_size() const { return remote_max_message_size_.load(); }

  // Any thread: one protected RTP/RTCP packet from the media session.
  Result<void> send_rtp(std::span<const std::uint8_t> packet);
  void set_impairment(LinkImpairment impairment);

  std::atomic<SignalingState> signaling_state{SignalingState::Stable};
  std::atomic<IceGatheringState> gathering_state{IceGatheringState::New};
  std::atomic<IceConnectionState> ice_state{IceConnectionState::New};
  std::atomic<PeerConnectionState> state{PeerConnectionState::New};

  HandlerSlot<const std::optional<IceCandidate>&> on_local_candidate;
  HandlerSlot<IceGatheringState> on_gathering_state;
  HandlerSlot<IceConnectionState> on_ice_state;
  HandlerSlot<PeerConnectionState> on_state;
  HandlerSlot<std::shared_ptr<DataChannel>> on_data_channel;

 private:
  // ICE events
  void ice_candidate(const ice::Candidate& candidate);
  void ice_gathering_done();
  void ice_component_state(ice::ComponentState state, std::uint64_t generation);
  Result<std::unique_ptr<ice::IceAgent>> make_agent(std::uint64_t generation);
  ice::IceAgent& newest_agent();  // the restarting agent while there is one
  // No answer applied yet, or an ICE restart's offer waits for its answer.
  bool awaiting_remote_generation() const;
  void retire_agent(std::unique_ptr<ice::IceAgent> agent);
  void ice_datagram(std::span<const std::uint8_t> datagram);
  void take_datagram(std::span<const std::uint8_t> datagram);
  bool send_datagram(std::span<const std::uint8_t> datagram);
  bool send_now(std::span<const std::uint8_t> datagram);
  // Test hook: hands on the held-back datagrams whose delay has passed (network thread).
  void release_delayed();
  // Test hook: whether either direction drops everything.
  bool link_cut();
  // DTLS and SCTP events
  void dtls_connected();
  void dtls_failed(const std::string& text);
  void sctp_connected();
  void sctp_message(SctpMessage&& message);
  void sctp_incoming_reset(const std::vector<std::uint16_t>& streams);
  void open_channel(const std::shared_ptr<ChannelCore>& channel);
  void flush();
  // Sends through usrsctp and remembers the bytes it now holds for `channel`
  // (none for DCEP), until usrsctp reports that it holds less (release_sent).
  SctpSendStatus sctp_send(const std::shared_ptr<ChannelCore>& channel, std::uint16_t stream, std::uint32_t ppid,
                           std::span<const std::uint8_t> data, const SctpSendOptions& options);
  void release_sent(std::size_t held);
  void finish_channel(const std::shared_ptr<ChannelCore>& channel);
  void tick();
  void update_states();
  void fail(const std::string& text);
  sdp::OfferParams offer_params(bool with_candidates) const;
  std::shared_ptr<ChannelCore> channel_by_stream(std::uint16_t stream) const;
  std::uint16_t next_stream_id();

  std::shared_ptr<NetThread> net_;
  Configuration config_;
  std::shared_ptr<quillmere_base::Clock> clock_;
  std::shared_ptr<dtls::Certificate> certificate_;

  std::mutex ice_mutex_;  // guards ice_ for send_rtp from other threads
  std::unique_ptr<ice::IceAgent> ice_;       // carries the traffic
  std::unique_ptr<ice::IceAgent> ice_next_;  // an ICE restart's agent until it connects
  std::uint64_t agent_generation_ = 0;       // of the newest agent
  std::vector<ice::ResolvedServer> servers_;
  std::unique_ptr<dtls::DtlsTransport> dtls_;
  std::unique_ptr<SctpTransport> sctp_;
  std::uint64_t ticker_ = 0;
  bool closed_ = false;
  bool remote_closed_ = false;
  bool dtls_started_ = false;
  bool flushing_ = false;
  bool flush_again_ = false;

  // ICE
  std::string ufrag_, pwd_;                 // applied local credentials
  std::string pending_ufrag_, pending_pwd_;  // of the offer last created
  bool gathering_started_ = false;
  std::string remote_ufrag_;                       // of the answer applied last; empty while a restart waits for one
  std::deque<std::string> earlier_remote_ufrags_;  // of the answers before it, newest last
  std::vector<ice::Candidate> early_remote_;       // the viewer's, ahead of the answer of their generation
  bool early_remote_done_ = false;                 // end-of-candidates ahead of that answer
  std::optional<ice::ComponentState> component_;
  std::optional<quillmere_base::Clock::TimePoint> last_received_;
  bool consent_lost_ = false;
  std::optional<CandidatePairStats> selected_pair_;
  std::vector<std::vector<std::uint8_t>> early_dtls_;

  // SDP
  std::uint64_t session_id_ = 0;
  std::uint64_t session_version_ = 0;
  std::optional<SessionDescription> local_offer_;
  std::optional<SessionDescription> remote_description_;
  std::optional<sdp::VideoOffer> video_offer_;
  std::optional<VideoNegotiation> video_;

  // RTP media: SRTP, the interceptor chain and the video sender.
  std::shared_ptr<media::RtpSession> media_;
  std::shared_ptr<VideoSender> video_sender_;
  bool video_bound_ = false;
  std::vector<sdp::Fingerprint> remote_fingerprints_;
  std::uint16_t remote_sctp_port_ = sdp::kSctpPort;
  std::atomic<std::uint32_t> remote_max_message_size_{65536};

  // DTLS / SCTP / channels
  bool dtls_client_ = false;
  std::optional<SrtpKeys> srtp_keys_;
  std::optional<std::string> last_error_;
  std::vector<std::shared_ptr<ChannelCore>> channels_;  // every channel not yet closed
  struct InSctp {
    std::weak_ptr<ChannelCore> channel;  // empty for DCEP
    std::size_t bytes = 0;
  };
  std::deque<InSctp> in_sctp_;  // oldest first
  std::size_t in_sctp_bytes_ = 0;
  std::uint16_t next_stream_ = 0;

  // statistics
  std::atomic<std::uint64_t> bytes_sent_{0}, bytes_received_{0}, packets_sent_{0}, packets_received_{0};
  std::uint32_t channels_opened_ = 0, channels_closed_ = 0;
  std::atomic<std::uint64_t> messages_sent_{0}, messages_received_{0};

  // test hook
  std::mutex impairment_mutex_;
  LinkImpairment impairment_;
  std::minstd_rand impairment_rng_{12345};
  std::atomic<bool> impaired_{false};
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    bool incoming;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Delayed> delayed_;  // in due order per direction; guarded by impairment_mutex_
  std::optional<std::uint64_t> held_connected_;  // the agent generation that connected under a cut (network thread)
};

}  // namespace quillmere_webrtc::detail
