#pragma once
// The sending side of the H.264 video track: whole access units in, RTP out
// through the connection's interceptor chain; the viewer's RTCP about the
// stream back in batches.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillmere_webrtc/rtcp.hpp"

namespace quillmere_webrtc {

class VideoSender {
 public:
  virtual ~VideoSender() = default;

  // Packetises one Annex-B access unit that comes `duration` after the one
  // before (its RTP timestamp is that one's moved on by it: a stream whose
  // frames come only when the picture changes passes the time between their
  // captures, so that the viewer's jitter buffer sees them as timely) and
  // writes its packets in order, each awaited through the chain (the pacer
  // may hold them). Fails with the first packet that the chain or the
  // transport refuses, or with Closed.
  virtual boost::asio::awaitable<RtpResult<void>> write_sample(std::span<const std::uint8_t> access_unit,
                                                               std::chrono::nanoseconds duration) = 0;

  // The next compound RTCP packet the viewer sent about this stream, as
  // typed reports. Fails with Closed once the sender has stopped.
  virtual boost::asio::awaitable<RtpResult<std::vector<RtcpPacket>>> read_rtcp() = 0;

  // Stops the stream: writes and reads fail with Closed from now on.
  virtual void stop() = 0;

  virtual std::uint32_t ssrc() const = 0;

  // Test hook for loss tests: drops this share (0 to 1) of the stream's
  // outgoing packets, evenly spread, just before the transport.
  virtual void drop_outgoing(double share) = 0;
};

}  // namespace quillmere_webrtc
