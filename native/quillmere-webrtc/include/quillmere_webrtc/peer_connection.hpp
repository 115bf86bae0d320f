#pragma once
// The host's WebRTC peer connection: ICE (libnice), DTLS 1.2 (OpenSSL), SCTP
// data channels (usrsctp) and SDP, always as the offering side.
//
// Threads: every connection is driven by one process-wide network thread that
// owns the GLib main context ("quillmere-webrtc-net"). Public calls may come
// from any thread; handlers are called on the network thread, never while the
// stack holds a lock, and must not block. A handler may call back into the
// connection (send, close, add a candidate).
//
// The media half (SRTP, RTP video, RTCP) plugs in through the "Media plug"
// section below: DTLS-SRTP keys, a hook for every received RTP/RTCP packet and
// a thread-safe send of one protected packet on the selected ICE pair.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_base/clock.hpp"
#include "quillmere_webrtc/data_channel.hpp"
#include "quillmere_webrtc/error.hpp"
#include "quillmere_webrtc/video_sender.hpp"

namespace quillmere_webrtc {

class InterceptorRegistry;

// ---- configuration ---------------------------------------------------------

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp"
  std::string username;           // empty for STUN
  std::string credential;
};

enum class IceTransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
  // Local addresses ICE may use. Empty: every interface address except the
  // link-local ones (169.254.0.0/16, fe80::/10), which never take part either
  // way. Tests pin ICE to {"127.0.0.1"}.
  std::vector<std::string> local_addresses;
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

std::string_view to_string(SignalingState state);        // "stable", "have-local-offer", "closed"
std::string_view to_string(IceGatheringState state);     // "new", "gathering", "complete"
std::string_view to_string(IceConnectionState state);    // "new", "checking", "connected", …
std::string_view to_string(PeerConnectionState state);   // "new", "connecting", "connected", …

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
  std::uint64_t bytes_sent = 0, bytes_received = 0;      // datagrams on the ICE component
  std::uint64_t packets_sent = 0, packets_received = 0;
  std::uint32_t data_channels_opened = 0, data_channels_closed = 0;
  std::uint64_t messages_sent = 0, messages_received = 0;
  std::string local_fingerprint, remote_fingerprint;     // "sha-256 AB:CD:…"
  std::optional<std::uint16_t> srtp_profile;             // negotiated DTLS-SRTP profile id
};

// ---- media plug ----------------------------------------------------------------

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

// The video m-line as offered, and what the answer accepted of it.
struct VideoNegotiation {
  std::string mid;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;                  // H.264 as offered
  std::vector<std::uint8_t> accepted_payload_types;  // the answer's list; empty when rejected
  std::uint8_t mid_extension_id = 0;
  std::uint8_t transport_cc_extension_id = 0;
  bool accepted = false;  // the answer kept the m-line (port not 0, payload type present)
  bool nack = false, nack_pli = false, transport_cc = false;  // feedback the answer kept
};

// Test hook: drops a share of datagrams in either direction (0.0 … 1.0), so
// loss and link cuts can be made without netem.
struct LinkImpairment {
  double drop_incoming = 0.0;
  double drop_outgoing = 0.0;
};

// ---- the connection ------------------------------------------------------------

class PeerConnection {
 public:
  [[nodiscard]] static Result<std::shared_ptr<PeerConnection>> create(Configuration config);
  ~PeerConnection();  // closes
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // One sendonly H.264 video m-line (bundled first) in every offer. The
  // sender takes access units once the answer is applied and DTLS is up.
  Result<std::shared_ptr<VideoSender>> add_video_track(VideoTrackInit init = {});
  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label, DataChannelInit init = {});

  Result<SessionDescription> create_offer(OfferOptions options = {});
  // Applies our offer; the first one starts gathering.
  Result<void> set_local_description(const SessionDescription& offer);
  Result<void> set_remote_description(const SessionDescription& answer);
  // Candidates of another ICE generation, or with a link-local address, are dropped.
  Result<void> add_remote_candidate(const IceCandidate& candidate);
  void add_remote_end_of_candidates();

  // The current local offer with every candidate gathered so far written in.
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;

  SignalingState signaling_state() const;
  IceGatheringState ice_gathering_state() const;
  IceConnectionState ice_connection_state() const;
  PeerConnectionState connection_state() const;
  // The text of the failure that made the connection fail, if any.
  std::optional<std::string> last_error() const;
  Stats stats() const;

  void close();

  // Handlers (network thread). An empty candidate means gathering has ended.
  void on_local_candidate(std::function<void(const std::optional<IceCandidate>&)> handler);
  void on_ice_gathering_state(std::function<void(IceGatheringState)> handler);
  void on_ice_connection_state(std::function<void(IceConnectionState)> handler);
  void on_connection_state(std::function<void(PeerConnectionState)> handler);
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler);

  // ---- media plug ----
  std::optional<VideoNegotiation> video() const;
  // The keys once DTLS is up and the peer's fingerprint checked; the handler
  // runs once per connection (an ICE restart keeps DTLS and its keys).
  std::optional<SrtpKeys> srtp_keys() const;
  void on_srtp_keys(std::function<void(const SrtpKeys&)> handler);
  // Every received datagram whose first byte is 128–191 (SRTP or SRTCP, still protected).
  void on_rtp_packet(std::function<void(std::span<const std::uint8_t>)> handler);
  // Sends one protected RTP/RTCP packet on the selected pair. Any thread; never blocks.
  Result<void> send_rtp(std::span<const std::uint8_t> packet);

  void set_link_impairment(LinkImpairment impairment);

 private:
  explicit PeerConnection(std::shared_ptr<detail::PeerCore> core);
  std::shared_ptr<detail::PeerCore> core_;
};

}  // namespace quillmere_webrtc
