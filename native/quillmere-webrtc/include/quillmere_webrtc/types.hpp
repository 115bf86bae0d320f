#pragma once
// The WebRTC stack's value types: configuration, signalling values, states,
// statistics and keys. The peer-connection facade and the internal layers
// (ICE, DTLS, media) share them from here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_base/clock.hpp"

namespace quillmere_webrtc {

class InterceptorRegistry;

// ---- configuration ---------------------------------------------------------

struct IceServer {
  // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:host[:port]"
  std::vector<std::string> urls;
  std::string username;  // empty for STUN
  std::string credential;
};

enum class IceTransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
  // Local addresses ICE may use. Empty: every interface address, loopback
  // included, except the link-local ones (169.254.0.0/16, fe80::/10), which
  // never take part either way. Tests pin ICE to {"127.0.0.1"}.
  std::vector<std::string> local_addresses;
  // Server host names are looked up side by side when the connection is
  // created; one still unresolved after this long is left out.
  std::chrono::milliseconds resolve_limit{2000};
  // No datagram from the peer for this long makes a connected link
  // "disconnected"; for `failed_after` it counts as lost consent: "failed".
  std::chrono::milliseconds disconnected_after{3000};
  std::chrono::milliseconds failed_after{30000};
  std::shared_ptr<quillmere_base::Clock> clock;  // the system clock when empty
  // The video track's interceptor chain; the stack's standard chain (NACK
  // responder and generator, reports, transport-wide feedback) when empty.
  std::shared_ptr<InterceptorRegistry> interceptors;
};

// ---- signalling values -------------------------------------------------------

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

// A trickled candidate: `candidate` is the attribute value with its
// "candidate:" prefix and without "a=".
struct IceCandidate {
  std::string candidate;
  std::string sdp_mid;
  int sdp_mline_index = 0;
};

struct OfferOptions {
  bool ice_restart = false;  // new ICE credentials; DTLS and SCTP carry on
};

// ---- states ------------------------------------------------------------------

enum class SignalingState { Stable, HaveLocalOffer, Closed };
enum class IceGatheringState { New, Gathering, Complete };
enum class IceConnectionState { New, Checking, Connected, Disconnected, Failed, Closed };
// Connected once ICE is connected and the DTLS handshake is done and verified.
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

std::string_view to_string(SignalingState state);       // "stable", "have-local-offer", "closed"
std::string_view to_string(IceGatheringState state);    // "new", "gathering", "complete"
std::string_view to_string(IceConnectionState state);   // "new", "checking", "connected", …
std::string_view to_string(PeerConnectionState state);  // "new", "connecting", "connected", …

// ---- statistics --------------------------------------------------------------

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };
std::string_view to_string(CandidateType type);  // "host", "srflx", "prflx", "relay"

struct CandidateStats {
  CandidateType type = CandidateType::Host;
  std::string address;
  std::uint16_t port = 0;
  std::string protocol;  // "udp"
};

// The nominated pair ICE selected (and that carries the traffic).
struct CandidatePairStats {
  CandidateStats local;
  CandidateStats remote;
};

struct Stats {
  PeerConnectionState state = PeerConnectionState::New;
  IceConnectionState ice_state = IceConnectionState::New;
  std::optional<CandidatePairStats> selected_pair;
  std::uint64_t bytes_sent = 0, bytes_received = 0;  // datagrams on the ICE component
  std::uint64_t packets_sent = 0, packets_received = 0;
  std::uint32_t data_channels_opened = 0, data_channels_closed = 0;
  std::uint64_t messages_sent = 0, messages_received = 0;
  std::string local_fingerprint, remote_fingerprint;  // "sha-256 AB:CD:…"
  std::optional<std::uint16_t> srtp_profile;          // negotiated DTLS-SRTP profile id
};

// ---- media -----------------------------------------------------------------------

// Keys for SRTP from the DTLS exporter ("EXTRACTOR-dtls_srtp"), already split
// by role: local_* protect what we send, remote_* unprotect what we receive.
struct SrtpKeys {
  std::uint16_t profile = 0;  // 0x0001 AES128_CM_HMAC_SHA1_80, 0x0007 AEAD_AES_128_GCM, …
  std::vector<std::uint8_t> local_key, local_salt, remote_key, remote_salt;
};

struct VideoTrackInit {
  std::string track_id = "video";
  std::string stream_id = "quillmere-host";
};

// Test hook: drops a share of datagrams in either direction (0.0 … 1.0) and
// holds the rest back for a while, so loss, delay and link cuts can be made
// without netem. ICE's own checks are answered by libnice below this hook and
// are not affected: a cut link looks "disconnected" by its silence, and while
// either direction drops everything an agent's success (an ICE restart's) is
// held back until the link is restored, as checks on a cut link would fail.
struct LinkImpairment {
  double drop_incoming = 0.0;
  double drop_outgoing = 0.0;
  std::chrono::milliseconds delay_incoming{0};  // released on the network thread's 10 ms tick
  std::chrono::milliseconds delay_outgoing{0};
};

}  // namespace quillmere_webrtc
