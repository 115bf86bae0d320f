/*
 * Holds one host-side WebRTC peer connection on the network thread: it always offers, applies only
 * answers, and turns ICE, DTLS, SCTP and RTP events into the public states and callbacks. Control
 * runs from the ICE agent's callbacks to the datagram path (ice_datagram, take_datagram), then out
 * to the DTLS transport, the SCTP association and the RTP session. Outgoing bytes go back through
 * send_datagram to the current agent. An ICE restart builds a second agent tagged with a higher
 * generation, which replaces the first only once it connects. A periodic tick releases delayed
 * test packets, drives the timers, flushes data-channel queues and recomputes the derived states
 * through update_states.
 */
#include "peer/peer_core.hpp"

#include <algorithm>
#include <utility>

#include "ice/link_state.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_base/random.hpp"
#include "quillmere_base/try.hpp"

namespace quillmere_webrtc::detail {
namespace {

const quillmere_base::log::Logger log{"quillmere_webrtc::peer"};

WebrtcError error(ErrorKind kind, std::string text) { return WebrtcError(kind, std::move(text)); }

// ICE ufrag and pwd from the ice-char alphabet.
std::string random_ice_chars(std::size_t length) {
  // The table has 64 symbols and 256 is a multiple of 64, so b % 64 picks each symbol equally
  // often. A byte of 200, for example, gives index 8.
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::uint8_t b : quillmere_base::secure_random(length)) out += kChars[b % 64];
  return out;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  // Eight random bytes are shifted in with the most significant byte first.
  for (std::uint8_t b : quillmere_base::secure_random(sizeof v)) v = v << 8 | b;
  return v;
}

CandidateStats candidate_stats(const ice::Candidate& c) {
  return CandidateStats{c.type, c.address, c.port, c.transport};
}

// Caps the DTLS datagrams kept while no transport exists yet. Datagrams past 32 are dropped in
// take_datagram.
constexpr std::size_t kMaxEarlyDtls = 32;
// A viewer gathers a handful of candidates per generation (host, reflexive and
// relay ones per interface); far more ahead of one answer is a faulty peer.
constexpr std::size_t kMaxEarlyRemoteCandidates = 64;
// Remote ICE generations remembered to refuse their late candidates by name.
constexpr std::size_t kEarlierGenerations = 8;

}  // namespace

PeerCore::PeerCore(std::shared_ptr<NetThread> net, Configuration config, std::shared_ptr<dtls::Certificate> certificate)
    : net_(std::move(net)), config_(std::move(config)), certificate_(std::move(certificate)) {
  // A clock from the configuration wins, and the system clock is the default.
  clock_ = config_.clock ? config_.clock : quillmere_base::Clock::system();
  // Shifting right by two leaves a value below 2^62.
  session_id_ = random_u64() >> 2;
}

PeerCore::~PeerCore() = default;

// Runs on the network thread from PeerConnection::create. The first agent gets generation 1, which
// later restarts count up from.
Result<void> PeerCore::start(std::vector<ice::ResolvedServer> servers) {
  servers_ = std::move(servers);
  QM_TRY(auto agent, make_agent(1));
  agent_generation_ = 1;
  ice_ = std::move(agent);
  std::weak_ptr<PeerCore> weak = weak_from_this();
  // The ticker holds only a weak pointer, so it never keeps the core alive, and it stops calling
  // tick once the core is gone.
  ticker_ = net_->add_ticker([weak] {
    if (auto self = weak.lock()) self->tick();
  });
  return {};
}

Result<std::unique_ptr<ice::IceAgent>> PeerCore::make_agent(std::uint64_t generation) {
  // Each agent's events carry its generation, so a replaced agent's late
  // events are told apart from those of the one that replaces it.
  ice::AgentCallbacks callbacks;
  callbacks.on_candidate = [this, generation](const ice::Candidate& c) {
    // Candidates and gathering-done from an agent of an older generation are dropped here.
    if (generation == agent_generation_) ice_candidate(c);
  };
  callbacks.on_gathering_done = [this, generation] {
    if (generation == agent_generation_) ice_gathering_done();
  };
  // The state callback passes its generation through, and ice_component_state does the filtering.
  callbacks.on_state = [this, generation](ice::ComponentState s) { ice_component_state(s, generation); };
  callbacks.on_selected_pair = [this, generation](const ice::Candidate& local, const ice::Candidate& remote) {
    if (generation != agent_generation_) return;
    selected_pair_ = CandidatePairStats{candidate_stats(local), candidate_stats(remote)};
    log.info("ICE selected pair {} {}:{} ↔ {} {}:{}", to_string(local.type), local.address, local.port,
             to_string(remote.type), remote.address, remote.port);
  };
  // Datagrams are taken from every generation: the old agent keeps carrying traffic during a
  // restart until the new one connects.
  callbacks.on_datagram = [this](std::span<const std::uint8_t> d) { ice_datagram(d); };
  return ice::IceAgent::create(net_->context(), config_, servers_, std::move(callbacks));
}

// Prefers the agent of a pending restart, so remote credentials and candidates go to the agent
// that will carry the next generation.
ice::IceAgent& PeerCore::newest_agent() { return ice_next_ ? *ice_next_ : *ice_; }

// ---- media and channels -------------------------------------------------------

Result<std::shared_ptr<VideoSender>> PeerCore::add_video_track(const VideoTrackInit& init) {
  // One video track only, and only before any offer was applied, because the offer's m-lines are
  // fixed from then on.
  if (closed_) return std::unexpected(error(ErrorKind::Closed, "peer connection is closed"));
  if (video_offer_) return std::unexpected(error(ErrorKind::InvalidState, "a video track was already added"));
  if (local_offer_) return std::unexpected(error(ErrorKind::InvalidState, "tracks must be added before the first offer"));
  // Ids containing a space, CR or LF are refused because they are written into SDP lines.
  if (init.track_id.empty() || init.stream_id.empty() || init.track_id.find_first_of(" \r\n") != std::string::npos ||
      init.stream_id.find_first_of(" \r\n") != std::string::npos) {
    return std::unexpected(error(ErrorKind::InvalidArgument, "track and stream ids must be non-empty tokens"));
  }
  sdp::VideoOffer v;
  v.mid = "0";
  // Draws until the value is non-zero, so an SSRC of 0 is never used.
  do {
    v.ssrc = static_cast<std::uint32_t>(random_u64());
  } while (v.ssrc == 0);
  v.cname = random_ice_chars(16);
  v.stream_id = init.stream_id;
  v.track_id = init.track_id;
  video_offer_ = v;
  VideoNegotiation n;
  n.mid = v.mid;
  n.ssrc = v.ssrc;
  n.payload_type = sdp::kH264PayloadType;
  n.mid_extension_id = sdp::kMidExtensionId;
  n.transport_cc_extension_id = sdp::kTransportCcExtensionId;
  video_ = n;

  InterceptorRegistry standard;
  // The default interceptors are registered only when the configuration supplies no registry of
  // its own.
  if (!config_.interceptors) media::register_default_interceptors(standard, nullptr, clock_);
  std::weak_ptr<PeerCore> weak = weak_from_this();
  auto session = media::RtpSession::create(clock_, config_.interceptors ? *config_.interceptors : standard,
                                           [weak](std::span<const std::uint8_t> packet) {
                                             auto self = weak.lock();
                                             return self && self->send_rtp(packet).has_value();
                                           });
  if (!session) return std::unexpected(error(ErrorKind::InvalidArgument, session.error().to_string()));
  media_ = std::move(*session);
  video_sender_ = media_->add_video_sender(v.ssrc);
  return video_sender_;
}

Result<std::shared_ptr<DataChannel>> PeerCore::create_data_channel(std::string label, const DataChannelInit& init) {
  if (closed_) return std::unexpected(error(ErrorKind::Closed, "peer connection is closed"));
  // 65535 is the largest value a 16-bit length field can hold.
  if (label.size() > 65535 || init.protocol.size() > 65535) {
    return std::unexpected(error(ErrorKind::InvalidArgument, "data channel label or protocol too long"));
  }
  if (init.max_packet_life_time && init.max_retransmits) {
    return std::unexpected(
        error(ErrorKind::InvalidArgument, "a data channel takes max packet life time or max retransmits, not both"));
  }
  auto core = std::make_shared<ChannelCore>();
  core->peer = weak_from_this();
  core->label = std::move(label);
  core->init = init;
  // The channel is marked as opened here. stream stays unset until open_channel gives it an id.
  core->opened_by_us = true;
  auto handle = std::shared_ptr<DataChannel>(new DataChannel(core));
  core->handle = handle;
  channels_.push_back(core);
  // Without a connected association the channel waits: sctp_connected opens every channel whose
  // stream is still negative.
  if (sctp_ && sctp_->connected()) open_channel(core);
  return handle;
}

std::uint16_t PeerCore::next_stream_id() {
  // The DTLS client takes even streams, the server odd ones.
  if (next_stream_ == 0 || (next_stream_ % 2) != (dtls_client_ ? 0 : 1)) next_stream_ = dtls_client_ ? 0 : 1;
  for (;;) {
    const std::uint16_t id = next_stream_;
    // Stepping by two in uint16 wraps around, for example 65535 + 2 becomes 1, and ids still held
    // by a channel are skipped.
    next_stream_ = static_cast<std::uint16_t>(next_stream_ + 2);
    if (!channel_by_stream(id)) return id;
  }
}

void PeerCore::open_channel(const std::shared_ptr<ChannelCore>& channel) {
  const std::uint16_t id = next_stream_id();
  channel->stream = id;
  auto open = dcep::encode(dcep::open_for(channel->label, channel->init));
  // The DCEP open is sent with no channel, so its bytes in in_sctp_ are credited to no channel's
  // buffered count.
  if (sctp_send(nullptr, id, dcep::kDcep, open, {}) != SctpSendStatus::Sent) {
    channel->on_error(std::string("data channel open could not be sent"));
    finish_channel(channel);
  }
}

std::shared_ptr<ChannelCore> PeerCore::channel_by_stream(std::uint16_t stream) const {
  for (const auto& c : channels_) {
    if (c->stream.load() == stream) return c;
  }
  return nullptr;
}

void PeerCore::channel_enqueue(const std::shared_ptr<ChannelCore>& channel, Outgoing message) {
  // The caller has already counted the message in buffered. When the message is dropped here, its
  // size is taken back off.
  if (closed_ || channel->state.load() != DataChannelState::Open) {
    channel->buffered -= message.data.size();
    return;
  }
  channel->queue.push_back(std::move(message));
  flush();
}

void PeerCore::channel_close(const std::shared_ptr<ChannelCore>& channel) {
  const auto state = channel->state.load();
  if (state == DataChannelState::Closing || state == DataChannelState::Closed) return;
  // A channel that never got a stream, or has no association, finishes at once without a stream
  // reset.
  if (channel->stream.load() < 0 || !sctp_ || !sctp_->connected()) {
    finish_channel(channel);
    return;
  }
  channel->state = DataChannelState::Closing;
  flush();  // queued messages go first, then the stream is reset
}

void PeerCore::finish_channel(const std::shared_ptr<ChannelCore>& channel) {
  // The exchange makes this run once per channel, however many paths reach it.
  if (channel->state.exchange(DataChannelState::Closed) == DataChannelState::Closed) return;
  std::erase(channels_, channel);
  ++channels_closed_;
  for (const auto& m : channel->queue) channel->buffered -= m.data.size();
  channel->queue.clear();
  // The handle is moved into a local so the channel's own reference lives through on_close and is
  // released when this returns.
  auto handle = std::move(channel->handle);
  channel->on_close();
}

SctpSendStatus PeerCore::sctp_send(const std::shared_ptr<ChannelCore>& channel, std::uint16_t stream,
                                   std::uint32_t ppid, std::span<const std::uint8_t> data,
                                   const SctpSendOptions& options) {
  const auto status = sctp_->send(stream, ppid, data, options);
  if (status == SctpSendStatus::Sent && !data.empty()) {
    in_sctp_.push_back({channel, data.size()});
    in_sctp_bytes_ += data.size();
  }
  return status;
}

// Example: with 300 bytes in flight (messages of 100 and 200) and held = 150, 150 bytes are
// released. The first entry is removed, the second drops to 150, and each owning channel's
// buffered count falls by the same amounts.
void PeerCore::release_sent(std::size_t held) {
  // usrsctp reports one total for the association; what it let go of is
  // taken off the oldest messages first, as it sends and frees them in order
  // closely enough for a channel's back-pressure.
  std::size_t released = in_sctp_bytes_ > held ? in_sctp_bytes_ - held : 0;
  while (released > 0 && !in_sctp_.empty()) {
    auto& [channel, bytes] = in_sctp_.front();
    const std::size_t n = std::min(bytes, released);
    if (auto ch = channel.lock()) ch->buffered -= n;
    bytes -= n;
    released -= n;
    in_sctp_bytes_ -= n;
    if (bytes == 0) in_sctp_.pop_front();
  }
}

void PeerCore::flush() {
  // A flush that re-enters only sets flush_again_. The running loop then makes one more pass over
  // the channels.
  if (flushing_) {
    flush_again_ = true;
    return;
  }
  if (!sctp_ || !sctp_->connected()) return;
  flushing_ = true;
  do {
    flush_again_ = false;
    // The loop walks a copy, because finish_channel erases entries from channels_.
    auto channels = channels_;
    for (const auto& ch : channels) {
      const int stream = ch->stream.load();
      // sctp_ is re-checked before each send, and channels without a stream are left queued.
      if (stream < 0 || !sctp_) continue;
      SctpSendOptions options{!ch->init.ordered, ch->init.max_packet_life_time, ch->init.max_retransmits};
      while (!ch->queue.empty() && sctp_) {
        Outgoing& m = ch->queue.front();
        const auto status = sctp_send(ch, static_cast<std::uint16_t>(stream), m.ppid, m.data, options);
        // On WouldBlock the message stays at the front of the queue, and the writable callback
        // calls flush again later.
        if (status == SctpSendStatus::WouldBlock) {
          flushing_ = false;
          return;
        }
        if (status == SctpSendStatus::Sent) {
          ++messages_sent_;  // still counted in `buffered` until usrsctp lets go of it
        } else {
          ch->buffered -= m.data.size();
          ch->on_error(std::string("data channel send failed"));
        }
        ch->queue.pop_front();
      }
      // A stream reset is sent only after the queue has drained. If it can't be sent the channel
      // finishes now. Otherwise it finishes when the peer's reset arrives in sctp_incoming_reset.
      if (ch->state.load() == DataChannelState::Closing && ch->queue.empty() && !ch->reset_sent && sctp_) {
        ch->reset_sent = true;
        if (!sctp_->reset_stream(static_cast<std::uint16_t>(stream))) finish_channel(ch);
      }
    }
  } while (flush_again_);
  flushing_ = false;
}

// ---- SDP ----------------------------------------------------------------------

sdp::OfferParams PeerCore::offer_params(bool with_candidates) const {
  sdp::OfferParams p;
  p.session_id = session_id_;
  p.session_version = session_version_;
  p.ice_ufrag = ufrag_;
  p.ice_pwd = pwd_;
  p.fingerprint = certificate_->fingerprint();
  p.video = video_offer_;
  // The data m-line's mid follows the video one when there is a video track.
  // set_remote_description expects the same order.
  p.data_mid = video_offer_ ? "1" : "0";
  if (with_candidates && ice_) {
    // Candidates come from the newest agent, so a restart's offer lists the addresses of the agent
    // that will replace the current one.
    for (const auto& c : (ice_next_ ? *ice_next_ : *ice_).local_candidates()) {
      p.candidates.push_back(ice::format_candidate(c));
    }
    p.end_of_candidates = gathering_state.load() == IceGatheringState::Complete;
  }
  return p;
}

Result<SessionDescription> PeerCore::create_offer(const OfferOptions& options) {
  if (closed_) return std::unexpected(error(ErrorKind::Closed, "peer connection is closed"));
  // New credentials come on the first offer or on a restart. Otherwise the current ones are
  // reused. Either way they stay pending until set_local_description applies them.
  if (ufrag_.empty() || options.ice_restart) {
    pending_ufrag_ = random_ice_chars(24);
    pending_pwd_ = random_ice_chars(32);
  } else {
    pending_ufrag_ = ufrag_;
    pending_pwd_ = pwd_;
  }
  auto p = offer_params(gathering_started_);
  p.ice_ufrag = pending_ufrag_;
  p.ice_pwd = pending_pwd_;
  // This predicts the version that set_local_description will reach with its increment.
  p.session_version = session_version_ + 1;
  return SessionDescription{SdpType::Offer, sdp::write_offer(p)};
}

Result<void> PeerCore::set_local_description(const SessionDescription& offer) {
  if (closed_) return std::unexpected(error(ErrorKind::Closed, "peer connection is closed"));
  if (offer.type != SdpType::Offer) {
    return std::unexpected(error(ErrorKind::InvalidState, "the host only applies its own offers"));
  }
  // The offer must carry the line "a=ice-ufrag:" plus the pending ufrag plus CRLF, so only the
  // last offer this connection created is accepted.
  if (pending_ufrag_.empty() || offer.sdp.find("a=ice-ufrag:" + pending_ufrag_ + "\r\n") == std::string::npos) {
    return std::unexpected(error(ErrorKind::InvalidSdp, "the offer was not created by this connection"));
  }
  const std::string previous_ufrag = ufrag_;
  // There are three cases: the first offer starts gathering on the first agent, a changed ufrag is
  // a restart with a new agent, and an unchanged ufrag only bumps the version and records the
  // offer.
  if (!gathering_started_) {
    if (auto r = ice_->set_local_credentials(pending_ufrag_, pending_pwd_); !r) return r;
    ufrag_ = pending_ufrag_;  // candidates gathered from here on carry it
    pwd_ = pending_pwd_;
    gathering_started_ = true;
    gathering_state = IceGatheringState::Gathering;  // before: gathering can end inside gather()
    on_gathering_state(IceGatheringState::Gathering);
    if (auto r = ice_->gather(); !r) return r;
  } else if (pending_ufrag_ != previous_ufrag) {
    // A restart gathers afresh with a new agent, so a host whose address
    // changed offers the addresses it has now. The current agent keeps
    // carrying traffic until the new one connects (make before break).
    const std::uint64_t generation = agent_generation_ + 1;
    QM_TRY(auto agent, make_agent(generation));
    if (auto r = agent->set_local_credentials(pending_ufrag_, pending_pwd_); !r) return r;
    // Retiring defers the release, because this can run while the agent's own callbacks are
    // active.
    if (ice_next_) retire_agent(std::move(ice_next_));  // a restart that never connected
    ice_next_ = std::move(agent);
    agent_generation_ = generation;
    // The answer's credentials go to the new agent; the viewer's candidates
    // that still carry the current ones are of an earlier generation.
    if (!remote_ufrag_.empty()) {
      earlier_remote_ufrags_.push_back(std::exchange(remote_ufrag_, {}));
      // At most eight earlier remote ufrags are kept, and the oldest is dropped first.
      if (earlier_remote_ufrags_.size() > kEarlierGenerations) earlier_remote_ufrags_.pop_front();
    }
    early_remote_.clear();  // of a restart that never got its answer
    early_remote_done_ = false;
    ufrag_ = pending_ufrag_;  // candidates gathered from here on carry it
    pwd_ = pending_pwd_;
    gathering_state = IceGatheringState::Gathering;
    on_gathering_state(IceGatheringState::Gathering);
    if (auto r = ice_next_->gather(); !r) return r;
    log.info("ICE restart with new credentials");
    // Consent and the last-received time are reset so the inactivity windows measure the new agent
    // from scratch.
    consent_lost_ = false;
    last_received_.reset();
    component_ = ice::ComponentState::Checking;
  }
  ufrag_ = pending_ufrag_;
  pwd_ = pending_pwd_;
  ++session_version_;
  local_offer_ = offer;
  signaling_state = SignalingState::HaveLocalOffer;
  update_states();
  return {};
}

std::optional<SessionDescription> PeerCore::local_description() const {
  if (!local_offer_) return std::nullopt;
  return SessionDescription{SdpType::Offer, sdp::write_offer(offer_params(true))};
}

Result<void> PeerCore::set_remote_description(const SessionDescription& description) {
  if (closed_) return std::unexpected(error(ErrorKind::Closed, "peer connection is closed"));
  if (description.type != SdpType::Answer) {
    return std::unexpected(error(ErrorKind::InvalidState, "the host always offers; only an answer can be applied"));
  }
  if (signaling_state.load() != SignalingState::HaveLocalOffer) {
    return std::unexpected(error(ErrorKind::InvalidState, "no offer is waiting for an answer"));
  }
  QM_TRY(auto parsed, sdp::parse_answer(description.sdp));
  sdp::Answer& answer = parsed;

  // The answer must keep our m-lines in order.
  std::vector<std::string> mids;
  if (video_offer_) mids.push_back(video_offer_->mid);
  mids.push_back(video_offer_ ? "1" : "0");
  // With a video track the answer needs exactly two m-lines with mids "0" then "1". Without one it
  // needs a single m-line with mid "0".
  if (answer.media.size() != mids.size()) {
    return std::unexpected(error(ErrorKind::InvalidSdp, "invalid answer: m-lines do not match the offer"));
  }
  for (std::size_t i = 0; i < mids.size(); ++i) {
    if (answer.media[i].mid != mids[i]) {
      return std::unexpected(error(ErrorKind::InvalidSdp, "invalid answer: m-lines do not match the offer"));
    }
  }
  const sdp::MediaAnswer& data = answer.media.back();
  if (data.kind != "application" || data.port == 0) {
    return std::unexpected(error(ErrorKind::InvalidSdp, "invalid answer: the data channels were rejected"));
  }

  // The first answer fixes the peer's fingerprints. Later answers must list the same set, in any
  // order.
  const bool first = remote_fingerprints_.empty();
  if (!first) {
    auto same = [](const sdp::Fingerprint& a, const sdp::Fingerprint& b) {
      return a.algorithm == b.algorithm && a.digest == b.digest;
    };
    if (!std::is_permutation(answer.fingerprints.begin(), answer.fingerprints.end(), remote_fingerprints_.begin(),
                             remote_fingerprints_.end(), same)) {
      return std::unexpected(error(ErrorKind::InvalidSdp, "invalid answer: the DTLS fingerprint changed"));
    }
  }

  // After a restart's offer remote_ufrag_ is empty, so the answer's credentials always reach the
  // new agent.
  if (answer.ice_ufrag != remote_ufrag_) {
    if (auto r = newest_agent().set_remote_credentials(answer.ice_ufrag, answer.ice_pwd); !r) return r;
    remote_ufrag_ = answer.ice_ufrag;
  }

  if (first) {
    remote_fingerprints_ = answer.fingerprints;
    // A passive answer makes this side the DTLS client. Active or any other setup makes it the
    // server.
    dtls_client_ = answer.setup == sdp::Setup::Passive;
    remote_sctp_port_ = data.sctp_port.value_or(sdp::kSctpPort);
    remote_max_message_size_ = data.max_message_size.value_or(65536);
    // A max message size of 0 is stored as the largest uint32.
    if (remote_max_message_size_.load() == 0) remote_max_message_size_ = 0xffffffffu;  // 0: no limit
    dtls::DtlsCallbacks callbacks;
    callbacks.send_datagram = [this](std::span<const std::uint8_t> d) { send_datagram(d); };
    callbacks.on_connected = [this] { dtls_connected(); };
    callbacks.on_failed = [this](const std::string& text) { dtls_failed(text); };
    callbacks.on_closed = [this] {
      log.info("peer closed the DTLS session");
      remote_closed_ = true;
      update_states();
    };
    callbacks.on_data = [this](std::span<const std::uint8_t> d) {
      if (sctp_) sctp_->receive(d);
    };
    QM_TRY(auto transport, dtls::DtlsTransport::create(certificate_, dtls_client_, remote_fingerprints_, std::move(callbacks)));
    dtls_ = std::move(transport);
    // DTLS datagrams that arrived before the answer are replayed in their order of arrival.
    auto early = std::move(early_dtls_);
    early_dtls_.clear();
    for (const auto& d : early) dtls_->receive(d);
    // ICE may already be connected when the answer arrives. Otherwise ice_component_state starts
    // DTLS once it connects.
    if (dtls_client_ && component_ == ice::ComponentState::Connected && !dtls_started_) {
      dtls_started_ = true;
      dtls_->start();
    }
  }

  if (video_ && video_offer_) {
    const sdp::MediaAnswer& m = answer.media.front();
    VideoNegotiation& v = *video_;
    // Port 0 rejects the video m-line, which leaves no payload types and no feedback.
    v.accepted_payload_types = m.port == 0 ? std::vector<std::uint8_t>{} : m.payload_types;
    v.accepted = m.port != 0 && std::ranges::find(m.payload_types, v.payload_type) != m.payload_types.end();
    const auto fb = m.rtcp_fb.find(v.payload_type);
    v.nack = v.accepted && fb != m.rtcp_fb.end() && fb->second.contains("nack");
    v.nack_pli = v.accepted && fb != m.rtcp_fb.end() && fb->second.contains("nack pli");
    v.transport_cc = v.accepted && fb != m.rtcp_fb.end() && fb->second.contains("transport-cc");
    // An extension the answer does not map gets id 0, and the binding below then leaves it out.
    if (auto it = m.extmap.find(std::string(sdp::kMidExtensionUri)); it != m.extmap.end()) v.mid_extension_id = it->second;
    else v.mid_extension_id = 0;
    if (auto it = m.extmap.find(std::string(sdp::kTransportCcUri)); it != m.extmap.end()) {
      v.transport_cc_extension_id = it->second;
    } else {
      v.transport_cc_extension_id = 0;
    }
    // The first accepted answer fixes the stream; restart answers keep it.
    if (media_ && v.accepted && !video_bound_) {
      media::VideoStreamParameters params;
      params.payload_type = v.payload_type;
      params.mid = v.mid;
      if (v.mid_extension_id) params.mid_extension = v.mid_extension_id;
      if (v.transport_cc_extension_id) params.transport_cc_extension = v.transport_cc_extension_id;
      if (v.nack) params.rtcp_feedback.emplace_back("nack");
      if (v.nack_pli) params.rtcp_feedback.emplace_back("nack pli");
      if (v.transport_cc) params.rtcp_feedback.emplace_back("transport-cc");
      // Only feedback the answer accepted for our payload type reaches the stream parameters.
      video_bound_ = media_->bind_video_sender(video_sender_, params).has_value();
    }
  }

  for (const auto& c : answer.candidates) {
    if (auto r = newest_agent().add_remote_candidate(c); !r) {
      log.debug("answer candidate skipped: {}", r.error().to_string());
    }
  }
  // Candidates the viewer trickled ahead of this answer: those of its
  // generation (or naming none) join the ones it carries.
  for (const auto& c : std::exchange(early_remote_, {})) {
    // An early candidate that names another ufrag belongs to a different generation and is
    // dropped.
    if (c.ufrag && *c.ufrag != remote_ufrag_) continue;
    if (auto r = newest_agent().add_remote_candidate(c); !r) {
      log.debug("early candidate skipped: {}", r.error().to_string());
    }
  }
  // End-of-candidates signalled before the answer is replayed once here and then cleared.
  const bool early_done = std::exchange(early_remote_done_, false);
  if (answer.end_of_candidates || early_done) newest_agent().remote_gathering_done();

  remote_description_ = description;
  signaling_state = SignalingState::Stable;
  update_states();
  return {};
}

bool PeerCore::awaiting_remote_generation() const {
  // No answer yet, or an ICE restart's offer whose answer has not come.
  return !remote_description_ || (signaling_state.load() == SignalingState::HaveLocalOffer && remote_ufrag_.empty());
}

Result<void> PeerCore::add_remote_candidate(const IceCandidate& candidate) {
  if (closed_) return std::unexpected(error(ErrorKind::Closed, "peer connection is closed"));
  QM_TRY(auto parsed, ice::parse_candidate(candidate.candidate));
  // A ufrag of one of the last eight replaced generations is refused by name. Candidates with no
  // ufrag pass this check.
  if (parsed.ufrag && std::ranges::find(earlier_remote_ufrags_, *parsed.ufrag) != earlier_remote_ufrags_.end()) {
    return std::unexpected(error(ErrorKind::InvalidState, "candidate of an earlier ICE generation"));
  }
  if (awaiting_remote_generation()) {
    // A viewer answers and trickles side by side, so its candidates can come
    // ahead of the answer that sets their credentials: they wait for it.
    if (early_remote_.size() >= kMaxEarlyRemoteCandidates) {
      return std::unexpected(error(ErrorKind::InvalidState, "too many candidates ahead of the answer"));
    }
    early_remote_.push_back(std::move(parsed));
    return {};
  }
  // Once the answer is in, a candidate naming any ufrag other than the current remote one is
  // refused.
  if (parsed.ufrag && *parsed.ufrag != remote_ufrag_) {
    return std::unexpected(error(ErrorKind::InvalidState, "candidate of an unknown ICE generation"));
  }
  return newest_agent().add_remote_candidate(parsed);
}

void PeerCore::add_remote_end_of_candidates() {
  if (closed_) return;
  if (awaiting_remote_generation()) {
    early_remote_done_ = true;
  } else {
    newest_agent().remote_gathering_done();
  }
}

// ---- ICE ----------------------------------------------------------------------

void PeerCore::ice_candidate(const ice::Candidate& c) {
  if (closed_) return;
  ice::Candidate tagged = c;
  // Local candidates are tagged with the current ufrag so the viewer can tell generations apart.
  // They are always sent with mid "0" and index 0.
  if (!ufrag_.empty()) tagged.ufrag = ufrag_;
  on_local_candidate(std::optional<IceCandidate>(IceCandidate{ice::format_candidate(tagged), "0", 0}));
}

void PeerCore::ice_gathering_done() {
  if (closed_ || gathering_state.load() == IceGatheringState::Complete) return;
  gathering_state = IceGatheringState::Complete;
  on_gathering_state(IceGatheringState::Complete);
  // An empty candidate tells the application that gathering has ended.
  on_local_candidate(std::optional<IceCandidate>{});
}

void PeerCore::retire_agent(std::unique_ptr<ice::IceAgent> agent) {
  // Released in a later dispatch: this may run inside one of its callbacks.
  auto shared = std::shared_ptr<ice::IceAgent>(std::move(agent));
  // The deferred task also holds the core, because the agent's callbacks capture a raw this.
  net_->defer([shared, self = shared_from_this()]() mutable { shared.reset(); });
}

void PeerCore::ice_component_state(ice::ComponentState s, std::uint64_t generation) {
  if (closed_ || generation != agent_generation_) return;  // a replaced agent
  // Any earlier held connect is dropped: each state change replaces it.
  held_connected_.reset();
  if (s == ice::ComponentState::Connected && impaired_.load(std::memory_order_relaxed) && link_cut()) {
    // libnice's checks pass below the test hook's cut; on a real cut they
    // would not, so the agent counts as connected once the link is back.
    held_connected_ = generation;
    return;
  }
  // A pending restart agent takes over only when it reports Connected. The swap happens under
  // ice_mutex_ because send_now reads ice_ under that same mutex.
  if (ice_next_ && s == ice::ComponentState::Connected) {
    std::unique_ptr<ice::IceAgent> old;
    {
      std::lock_guard lock(ice_mutex_);
      old = std::exchange(ice_, std::move(ice_next_));
    }
    retire_agent(std::move(old));
    log.info("ICE restart connected; the previous agent is released");
  }
  component_ = s;
  if (s == ice::ComponentState::Connected) {
    // The first connect starts the inactivity clock. Later connects keep the time of the last
    // datagram.
    if (!last_received_) last_received_ = clock_->now();
    if (dtls_ && dtls_client_ && !dtls_started_) {
      dtls_started_ = true;
      dtls_->start();
    }
  }
  update_states();
}

void PeerCore::ice_datagram(std::span<const std::uint8_t> d) {
  if (closed_ || d.empty()) return;
  if (impaired_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(impairment_mutex_);
    // Each datagram is dropped with probability drop_incoming, so 0.25 drops about one in four and
    // 1.0 or more drops all.
    if (std::uniform_real_distribution<double>(0, 1)(impairment_rng_) < impairment_.drop_incoming) return;
    if (impairment_.delay_incoming.count() > 0) {
      delayed_.push_back({std::chrono::steady_clock::now() + impairment_.delay_incoming, true, {d.begin(), d.end()}});
      return;
    }
  }
  take_datagram(d);
}

void PeerCore::take_datagram(std::span<const std::uint8_t> d) {
  if (closed_) return;
  bytes_received_ += d.size();
  ++packets_received_;
  last_received_ = clock_->now();
  const std::uint8_t first = d[0];
  // The first byte selects the protocol: 20 to 63 goes to DTLS and 128 to 191 to the RTP session.
  // Any other datagram only updates the counters and the last-received time.
  if (first >= 20 && first <= 63) {
    if (dtls_) {
      dtls_->receive(d);
    } else if (early_dtls_.size() < kMaxEarlyDtls) {
      // The peer's ClientHello can beat its answer here.
      early_dtls_.emplace_back(d.begin(), d.end());
    }
  } else if (first >= 128 && first <= 191) {
    if (media_) media_->receive(d);
  }
  // Every datagram gives queued channel messages a chance to go out.
  if (sctp_) flush();
}

bool PeerCore::send_datagram(std::span<const std::uint8_t> d) {
  if (impaired_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(impairment_mutex_);
    // A datagram dropped or delayed by the impairment still reports true, so callers see it as
    // sent.
    if (std::uniform_real_distribution<double>(0, 1)(impairment_rng_) < impairment_.drop_outgoing) return true;
    if (impairment_.delay_outgoing.count() > 0) {
      delayed_.push_back({std::chrono::steady_clock::now() + impairment_.delay_outgoing, false, {d.begin(), d.end()}});
      return true;
    }
  }
  return send_now(d);
}

bool PeerCore::send_now(std::span<const std::uint8_t> d) {
  bool sent = false;
  {
    std::lock_guard lock(ice_mutex_);
    // ice_ is null once close has run its deferred teardown, and then nothing is sent.
    sent = ice_ && ice_->send(d);
  }
  if (sent) {
    bytes_sent_ += d.size();
    ++packets_sent_;
  }
  return sent;
}

Result<void> PeerCore::send_rtp(std::span<const std::uint8_t> packet) {
  // Only first bytes from 128 to 191 pass: the same range take_datagram routes to media.
  if (packet.empty() || packet[0] < 128 || packet[0] > 191) {
    return std::unexpected(error(ErrorKind::InvalidArgument, "not an RTP or RTCP packet"));
  }
  if (!send_datagram(packet)) return std::unexpected(error(ErrorKind::Ice, "no ICE pair to send on"));
  return {};
}

void PeerCore::set_impairment(LinkImpairment impairment) {
  std::lock_guard lock(impairment_mutex_);
  impairment_ = impairment;
  // impaired_ is true only when some drop or delay is non-zero. It lets the datagram paths skip
  // the mutex otherwise.
  impaired_ = impairment.drop_incoming > 0 || impairment.drop_outgoing > 0 || impairment.delay_incoming.count() > 0 ||
              impairment.delay_outgoing.count() > 0;
}

bool PeerCore::link_cut() {
  std::lock_guard lock(impairment_mutex_);
  // The link counts as cut only when one direction drops every packet, that is a probability of at
  // least 1.0.
  return impairment_.drop_incoming >= 1.0 || impairment_.drop_outgoing >= 1.0;
}

void PeerCore::release_delayed() {
  // Due datagrams are moved out under the lock and handled after it is released, so take_datagram
  // and send_now run without impairment_mutex_ held.
  std::vector<Delayed> due;
  {
    std::lock_guard lock(impairment_mutex_);
    if (delayed_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    // Released in the order they were held: nothing overtakes, as on a real link.
    while (!delayed_.empty() && delayed_.front().due <= now) {
      due.push_back(std::move(delayed_.front()));
      delayed_.pop_front();
    }
  }
  for (auto& d : due) {
    if (d.incoming) {
      take_datagram(d.bytes);
    } else {
      send_now(d.bytes);
    }
  }
}

// ---- DTLS and SCTP ----------------------------------------------------------------

void PeerCore::dtls_connected() {
  log.info("DTLS connected as {}, peer fingerprint verified", dtls_client_ ? "client" : "server");
  // Without SRTP keys or an RTP session, media stays unkeyed and only data channels run.
  srtp_keys_ = dtls_->srtp_keys();
  if (srtp_keys_ && media_) {
    if (auto keyed = media_->start_srtp(*srtp_keys_); !keyed) log.error("SRTP not started: {}", keyed.error().to_string());
  }
  SctpCallbacks callbacks;
  callbacks.send_packet = [this](std::span<const std::uint8_t> packet) {
    // SCTP packets go out through DTLS, and a send failure is ignored.
    if (dtls_) (void)dtls_->send(packet);
  };
  callbacks.on_connected = [this] { sctp_connected(); };
  callbacks.on_closed = [this] {
    log.info("SCTP association closed");
    // A copy is walked because finish_channel erases from channels_. Channels never given a stream
    // stay until close.
    for (auto& ch : std::vector(channels_)) {
      if (ch->stream.load() >= 0) finish_channel(ch);
    }
  };
  callbacks.on_message = [this](SctpMessage&& m) { sctp_message(std::move(m)); };
  callbacks.on_incoming_reset = [this](const std::vector<std::uint16_t>& s) { sctp_incoming_reset(s); };
  callbacks.on_writable = [this] { flush(); };
  callbacks.on_held = [this](std::size_t held) { release_sent(held); };
  auto transport = SctpTransport::create(sdp::kSctpPort, remote_sctp_port_, std::move(callbacks));
  if (!transport) {
    fail(transport.error().to_string());
    return;
  }
  sctp_ = std::move(*transport);
  // States are updated before the association is connected, with sctp_ already set.
  update_states();
  sctp_->connect();
}

void PeerCore::dtls_failed(const std::string& text) { fail(text); }

void PeerCore::sctp_connected() {
  log.info("SCTP association up");
  for (auto& ch : std::vector(channels_)) {
    // Channels created before the association came up get their streams and DCEP opens here.
    if (ch->stream.load() < 0) open_channel(ch);
  }
}

void PeerCore::sctp_message(SctpMessage&& m) {
  if (closed_) return;
  if (m.ppid == dcep::kDcep) {
    auto parsed = dcep::parse(m.data);
    if (!parsed) {
      log.warn("{}", parsed.error().to_string());
      return;
    }
    if (std::holds_alternative<dcep::Ack>(*parsed)) {
      auto ch = channel_by_stream(m.stream);
      // An ack opens the channel only while it is still Connecting. A duplicate ack does nothing.
      if (ch && ch->state.load() == DataChannelState::Connecting) {
        ch->state = DataChannelState::Open;
        ++channels_opened_;
        ch->on_open();
      }
      return;
    }
    const auto& open = std::get<dcep::Open>(*parsed);
    // A peer's open for a stream we already use is logged and ignored, without an ack.
    if (channel_by_stream(m.stream)) {
      log.warn("data channel open for stream {} already in use", m.stream);
      return;
    }
    auto core = std::make_shared<ChannelCore>();
    core->peer = weak_from_this();
    core->label = open.label;
    core->init = dcep::init_from(open);
    core->opened_by_us = false;
    core->stream = m.stream;
    auto handle = std::shared_ptr<DataChannel>(new DataChannel(core));
    core->handle = handle;
    channels_.push_back(core);
    // The peer-opened channel is acked and marked Open at once. on_data_channel runs before the
    // channel's on_open.
    sctp_send(nullptr, m.stream, dcep::kDcep, dcep::encode(dcep::Ack{}), {});
    core->state = DataChannelState::Open;
    ++channels_opened_;
    on_data_channel(handle);
    core->on_open();
    return;
  }
  auto ch = channel_by_stream(m.stream);
  if (!ch || ch->state.load() != DataChannelState::Open) return;
  DataChannelMessage message;
  switch (m.ppid) {
    case dcep::kString: message.binary = false; message.data = std::move(m.data); break;
    case dcep::kBinary: message.binary = true; message.data = std::move(m.data); break;
    // The empty-message payload IDs carry no data, so message.data is left empty. Unknown payload
    // IDs are dropped.
    case dcep::kStringEmpty: message.binary = false; break;
    case dcep::kBinaryEmpty: message.binary = true; break;
    default: return;
  }
  ++messages_received_;
  ch->on_message(message);
}

void PeerCore::sctp_incoming_reset(const std::vector<std::uint16_t>& streams) {
  for (std::uint16_t stream : streams) {
    auto ch = channel_by_stream(stream);
    if (!ch) continue;
    // If we have not already reset the stream, we answer the peer's reset with our own before the
    // channel finishes.
    if (!ch->reset_sent && sctp_) {
      ch->reset_sent = true;
      sctp_->reset_stream(stream);
    }
    finish_channel(ch);
  }
}

// ---- states ---------------------------------------------------------------------

void PeerCore::fail(const std::string& text) {
  // Only the first error is kept and logged. Later failures just recompute the states.
  if (!last_error_) {
    last_error_ = text;
    log.warn("peer connection failed: {}", text);
  }
  update_states();
}

void PeerCore::tick() {
  if (closed_) return;
  // Delayed datagrams are released first, so their data reaches DTLS, media and SCTP within the
  // same tick.
  if (impaired_.load(std::memory_order_relaxed)) release_delayed();
  // A connect held back during a cut link is replayed with its own generation once the cut ends.
  if (held_connected_ && !link_cut()) ice_component_state(ice::ComponentState::Connected, *held_connected_);
  if (dtls_) dtls_->tick();
  if (media_) media_->poll();
  if (sctp_) {
    sctp_->tick();
    flush();
  }
  update_states();
}

void PeerCore::update_states() {
  if (closed_) return;
  // A remote DTLS close overrides the ICE state. Otherwise the state comes from the component
  // state and the time since the last datagram, measured against the two windows.
  IceConnectionState ice = remote_closed_ ? IceConnectionState::Closed
                                          : ice::derive_link_state(component_, last_received_, clock_->now(),
                                                                   {config_.disconnected_after, config_.failed_after});
  // Consent loss is logged once and stays set until a restart clears it in set_local_description.
  if (ice == IceConnectionState::Failed && component_ == ice::ComponentState::Connected && !consent_lost_) {
    consent_lost_ = true;
    log.warn("no traffic from the peer for {} ms: consent expired", config_.failed_after.count());
  }
  if (consent_lost_ && ice != IceConnectionState::Closed) ice = IceConnectionState::Failed;

  PeerConnectionState pc;
  // The first matching rule wins. For example, ICE Connected with the DTLS transport not yet
  // connected gives Connecting, and any stored error gives Failed whatever ICE says.
  if (remote_closed_) pc = PeerConnectionState::Closed;
  else if (last_error_ || ice == IceConnectionState::Failed) pc = PeerConnectionState::Failed;
  else if (ice == IceConnectionState::Disconnected) pc = PeerConnectionState::Disconnected;
  else if (ice == IceConnectionState::Connected && dtls_ && dtls_->connected()) pc = PeerConnectionState::Connected;
  else if (ice == IceConnectionState::New && !remote_description_) pc = PeerConnectionState::New;
  else pc = PeerConnectionState::Connecting;

  // Callbacks run only on a real change, because exchange returns the previous value.
  if (ice_state.exchange(ice) != ice) {
    log.info("ICE connection state {}", to_string(ice));
    on_ice_state(ice);
  }
  if (state.exchange(pc) != pc) {
    log.info("peer connection state {}", to_string(pc));
    on_state(pc);
  }
}

Stats PeerCore::stats() const {
  Stats s;
  s.state = state.load();
  s.ice_state = ice_state.load();
  s.selected_pair = selected_pair_;
  s.bytes_sent = bytes_sent_.load();
  s.bytes_received = bytes_received_.load();
  s.packets_sent = packets_sent_.load();
  s.packets_received = packets_received_.load();
  s.data_channels_opened = channels_opened_;
  s.data_channels_closed = channels_closed_;
  s.messages_sent = messages_sent_.load();
  s.messages_received = messages_received_.load();
  s.local_fingerprint = certificate_->fingerprint();
  if (dtls_) s.remote_fingerprint = dtls_->remote_fingerprint();
  // The SRTP profile is reported only once DTLS has produced keys.
  if (srtp_keys_) s.srtp_profile = srtp_keys_->profile;
  return s;
}

// Calling close again returns at once. The final states are stored without calling the state
// handlers.
void PeerCore::close() {
  if (closed_) return;
  closed_ = true;
  signaling_state = SignalingState::Closed;
  ice_state = IceConnectionState::Closed;
  state = PeerConnectionState::Closed;
  net_->remove_ticker(ticker_);
  if (media_) media_->close();
  // A copy is walked because finish_channel erases each channel from channels_.
  for (auto& ch : std::vector(channels_)) finish_channel(ch);
  // Released in a later dispatch: close() may run inside a libnice callback.
  net_->defer([self = shared_from_this()] {
    self->sctp_.reset();  // aborts the association through DTLS
    if (self->dtls_) self->dtls_->close();
    self->dtls_.reset();
    // The agents are moved out under ice_mutex_, so send_now finds ice_ null. They are destroyed
    // after the lock is released, the pending restart agent first.
    std::unique_ptr<ice::IceAgent> agent, next;
    {
      std::lock_guard lock(self->ice_mutex_);
      agent = std::move(self->ice_);
      next = std::move(self->ice_next_);
    }
    next.reset();
    agent.reset();
  });
}

}  // namespace quillmere_webrtc::detail
