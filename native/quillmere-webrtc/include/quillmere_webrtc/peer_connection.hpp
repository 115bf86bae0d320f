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
// The video track (SRTP, RTP, RTCP) is reached only through the VideoSender
// that add_video_track returns; the value types live in types.hpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmere_webrtc/data_channel.hpp"
#include "quillmere_webrtc/error.hpp"
#include "quillmere_webrtc/types.hpp"
#include "quillmere_webrtc/video_sender.hpp"

namespace quillmere_webrtc {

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
  // A candidate that comes ahead of the answer of its ICE generation (the
  // first answer, or an ICE restart's) is held, up to 64, and applied with
  // that answer. Candidates of an earlier generation are refused; those with
  // a link-local address are dropped.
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

  void set_link_impairment(LinkImpairment impairment);

 private:
  explicit PeerConnection(std::shared_ptr<detail::PeerCore> core);
  std::shared_ptr<detail::PeerCore> core_;
};

}  // namespace quillmere_webrtc
