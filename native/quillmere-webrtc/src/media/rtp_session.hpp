#pragma once
// The media side of one peer connection: SRTP, the interceptor chain and the
// local video senders, over the connection's ICE component.
//
// The connection owns one RtpSession and wires it as follows:
//  - `send` hands one protected datagram to the ICE component;
//  - receive() takes every datagram the demultiplexer recognised as RTP or
//    RTCP (first byte 128..191), from any thread;
//  - start_srtp() once DTLS has finished, with the exported keying material;
//  - bind_video_sender() once the answer has fixed the payload type and
//    extension ids;
//  - poll() every few milliseconds (reports, NACK generation, feedback).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "media/interceptors.hpp"
#include "media/srtp.hpp"
#include "quillmere_webrtc/types.hpp"
#include "quillmere_webrtc/video_sender.hpp"

namespace quillmere_webrtc::media {

// What negotiation fixed for the video stream.
struct VideoStreamParameters {
  std::uint8_t payload_type = 0;
  std::string mid;
  std::optional<std::uint8_t> mid_extension;           // urn:ietf:params:rtp-hdrext:sdes:mid
  std::optional<std::uint8_t> transport_cc_extension;  // …transport-wide-cc-extensions-01
  std::vector<std::string> rtcp_feedback;              // "nack", "nack pli", "transport-cc"
};

class RtpSession : public std::enable_shared_from_this<RtpSession> {
 public:
  // Sends one datagram on the ICE component; false when it could not.
  using SendDatagram = std::function<bool(std::span<const std::uint8_t>)>;

  static RtpResult<std::shared_ptr<RtpSession>> create(std::shared_ptr<Clock> clock,
                                                       const InterceptorRegistry& registry, SendDatagram send);
  ~RtpSession();

  RtpResult<void> start_srtp(const SrtpKeys& keys);
  // With the keys as the DTLS transport exports them.
  RtpResult<void> start_srtp(const quillmere_webrtc::SrtpKeys& keys);

  // A new local video stream (the SSRC announced in the offer, or a random
  // one); it sends nothing until bound.
  std::shared_ptr<VideoSender> add_video_sender(std::optional<std::uint32_t> ssrc = std::nullopt);
  RtpResult<void> bind_video_sender(const std::shared_ptr<VideoSender>& sender, const VideoStreamParameters& params);

  void receive(std::span<const std::uint8_t> datagram);
  void poll();
  // Stops every sender and closes the chain.
  void close();

  // Protects and sends one RTP or RTCP packet given in the clear.
  RtpResult<std::size_t> send_rtp(std::vector<std::uint8_t> packet);
  RtpResult<void> send_rtcp(std::vector<std::uint8_t> packet);

 private:
  class Sender;
  RtpSession(std::shared_ptr<Clock> clock, std::shared_ptr<Interceptor> chain, SendDatagram send);
  void deliver(std::span<const RtcpPacket> batch);
  std::shared_ptr<SrtpSession> srtp() const;

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Interceptor> chain_;
  SendDatagram send_;
  std::shared_ptr<RtcpReader> rtcp_reader_;
  std::shared_ptr<RtcpWriter> rtcp_writer_;
  std::atomic<std::uint16_t> transport_sequence_{0};

  mutable std::mutex mutex_;
  std::shared_ptr<SrtpSession> srtp_;
  std::vector<std::shared_ptr<Sender>> senders_;
  bool closed_ = false;
};

}  // namespace quillmere_webrtc::media
