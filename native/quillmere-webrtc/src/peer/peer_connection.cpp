/*
 * Wraps a PeerCore owned through a shared_ptr and forwards almost every call onto the shared
 * network thread with run, which hands back the lambda's result to the caller. create checks the
 * configuration, makes a DTLS certificate, resolves ICE servers on the calling thread and only
 * then starts the core on the network thread. The four state getters read atomics on the core
 * without that hop. The handler setters store callbacks in slots on the core, also without the
 * hop.
 */
#include "quillmere_webrtc/peer_connection.hpp"

#include "peer/peer_core.hpp"
#include "quillmere_base/try.hpp"

namespace quillmere_webrtc {

using detail::PeerCore;

// Each to_string here returns a string literal for every listed enumerator and "?" for any other
// value, such as an integer cast to the enum. The view therefore stays valid for the whole
// program.
std::string_view to_string(SignalingState s) {
  switch (s) {
    case SignalingState::Stable: return "stable";
    case SignalingState::HaveLocalOffer: return "have-local-offer";
    case SignalingState::Closed: return "closed";
  }
  return "?";
}

std::string_view to_string(IceGatheringState s) {
  switch (s) {
    case IceGatheringState::New: return "new";
    case IceGatheringState::Gathering: return "gathering";
    case IceGatheringState::Complete: return "complete";
  }
  return "?";
}

std::string_view to_string(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Closed: return "closed";
  }
  return "?";
}

std::string_view to_string(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "?";
}

std::string_view to_string(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "?";
}

// The inactivity windows must satisfy 0 < disconnected_after <= failed_after. Disconnected after 5
// s and failed after 3 s is refused, and two equal windows pass. Nothing else is allocated before
// this check.
Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Configuration config) {
  if (config.disconnected_after.count() <= 0 || config.failed_after < config.disconnected_after) {
    return std::unexpected(
        WebrtcError(ErrorKind::InvalidArgument, "inactivity windows must be positive, failed after disconnected"));
  }
  // A certificate failure returns here, before any network thread is acquired.
  QM_TRY(auto certificate, dtls::Certificate::generate());
  // Here, on the caller's thread: a slow resolver must not stall the network
  // thread that every other connection shares.
  const auto servers = ice::resolve_servers(config.ice_servers, config.resolve_limit);
  auto net = detail::NetThread::acquire();
  // The core is built off the network thread, but from here on it is touched only through net->run
  // or atomics.
  auto core = std::make_shared<PeerCore>(net, std::move(config), std::move(certificate));
  // A failed start still closes the core on the network thread, so a ticker or agent it set up is
  // released before the error is returned.
  if (auto started = net->run([&] { return core->start(servers); }); !started) {
    net->run([&] { core->close(); });
    return std::unexpected(started.error());
  }
  // The constructor is private, so make_shared can't reach it and the pointer is built from new.
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

PeerConnection::PeerConnection(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}

// PeerCore::close returns at once when already closed, so a close() before destruction costs one
// extra hop.
PeerConnection::~PeerConnection() { close(); }

Result<std::shared_ptr<VideoSender>> PeerConnection::add_video_track(VideoTrackInit init) {
  // run returns the lambda's value, so the reference captures of init, label and the other
  // arguments are still alive when the lambda runs.
  return core_->net().run([&] { return core_->add_video_track(init); });
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(std::string label, DataChannelInit init) {
  return core_->net().run([&] { return core_->create_data_channel(std::move(label), init); });
}

Result<SessionDescription> PeerConnection::create_offer(OfferOptions options) {
  return core_->net().run([&] { return core_->create_offer(options); });
}

Result<void> PeerConnection::set_local_description(const SessionDescription& offer) {
  return core_->net().run([&] { return core_->set_local_description(offer); });
}

Result<void> PeerConnection::set_remote_description(const SessionDescription& answer) {
  return core_->net().run([&] { return core_->set_remote_description(answer); });
}

Result<void> PeerConnection::add_remote_candidate(const IceCandidate& candidate) {
  return core_->net().run([&] { return core_->add_remote_candidate(candidate); });
}

// Returns nothing, so a closed core simply ignores the end of candidates.
void PeerConnection::add_remote_end_of_candidates() {
  core_->net().run([&] { core_->add_remote_end_of_candidates(); });
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  return core_->net().run([&] { return core_->local_description(); });
}

std::optional<SessionDescription> PeerConnection::remote_description() const {
  return core_->net().run([&] { return core_->remote_description(); });
}

// These read the core's atomics directly and can run on any thread. A value may be one update
// behind a transition that is in progress on the network thread.
SignalingState PeerConnection::signaling_state() const { return core_->signaling_state.load(); }
IceGatheringState PeerConnection::ice_gathering_state() const { return core_->gathering_state.load(); }
IceConnectionState PeerConnection::ice_connection_state() const { return core_->ice_state.load(); }
PeerConnectionState PeerConnection::connection_state() const { return core_->state.load(); }

std::optional<std::string> PeerConnection::last_error() const {
  return core_->net().run([&] { return core_->last_error(); });
}

Stats PeerConnection::stats() const {
  return core_->net().run([&] { return core_->stats(); });
}

void PeerConnection::close() {
  core_->net().run([&] { core_->close(); });
}

// Handlers are stored without a hop to the network thread and are later called from the core's
// state changes.
void PeerConnection::on_local_candidate(std::function<void(const std::optional<IceCandidate>&)> h) {
  core_->on_local_candidate.set(std::move(h));
}
void PeerConnection::on_ice_gathering_state(std::function<void(IceGatheringState)> h) {
  core_->on_gathering_state.set(std::move(h));
}
void PeerConnection::on_ice_connection_state(std::function<void(IceConnectionState)> h) {
  core_->on_ice_state.set(std::move(h));
}
void PeerConnection::on_connection_state(std::function<void(PeerConnectionState)> h) {
  core_->on_state.set(std::move(h));
}
void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> h) {
  core_->on_data_channel.set(std::move(h));
}

// Goes straight to the core, which guards the impairment settings with its own mutex rather than
// the network thread.
void PeerConnection::set_link_impairment(LinkImpairment impairment) { core_->set_impairment(impairment); }

}  // namespace quillmere_webrtc
