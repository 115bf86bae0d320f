#pragma once
// The interceptor chain between an RTP stream and the transport. Each
// interceptor may wrap the writer of every local stream, the reader of every
// remote stream and the RTCP reader and writer of the connection; the chain
// binds them in registration order, so the first interceptor registered sits
// next to the transport and the last one next to the track.
//
// Local RTP is written asynchronously (a writer may wait, as the pacer does);
// RTCP and remote RTP are pushed through the chain as they arrive.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillmere_base/clock.hpp"
#include "quillmere_webrtc/rtcp.hpp"
#include "quillmere_webrtc/rtp.hpp"

namespace quillmere_webrtc {

using MediaTime = std::chrono::steady_clock::time_point;

// What the chain knows of a stream once it is negotiated.
struct StreamInfo {
  std::string id;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::string mime_type;  // "video/H264"
  std::uint32_t clock_rate = 0;
  std::vector<std::string> rtcp_feedback;  // "nack", "nack pli", "transport-cc" …
  std::optional<std::uint8_t> transport_cc_extension;  // negotiated header extension ids
  std::optional<std::uint8_t> mid_extension;

  bool has_feedback(std::string_view type) const;
};

// Per-packet data passed along with a packet through the chain. Nothing in
// this stack needs any yet; the parameter keeps the writers' shape uniform.
struct Attributes {};

class RtpWriter {
 public:
  virtual ~RtpWriter() = default;
  // Bytes written (the RTP packet's size) or the transport's error.
  virtual boost::asio::awaitable<RtpResult<std::size_t>> write(const RtpPacket& packet,
                                                                const Attributes& attributes) = 0;
};

class RtcpWriter {
 public:
  virtual ~RtcpWriter() = default;
  virtual RtpResult<void> write(std::span<const RtcpPacket> packets) = 0;
};

// Incoming RTCP: one compound packet at a time, as it arrives.
class RtcpReader {
 public:
  virtual ~RtcpReader() = default;
  virtual void read(std::span<const RtcpPacket> batch, MediaTime arrival) = 0;
};

// Incoming RTP of one remote stream.
class RtpReader {
 public:
  virtual ~RtpReader() = default;
  virtual void read(const RtpPacket& packet, MediaTime arrival) = 0;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) = 0;
  virtual std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) = 0;
  virtual std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info,
                                                       std::shared_ptr<RtpWriter> writer) = 0;
  virtual void unbind_local_stream(const StreamInfo& info) = 0;
  virtual std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo& info,
                                                        std::shared_ptr<RtpReader> reader) = 0;
  virtual void unbind_remote_stream(const StreamInfo& info) = 0;
  virtual RtpResult<void> close() = 0;
  // Periodic work (reports, feedback); the session calls it every few milliseconds.
  virtual void poll(MediaTime /*now*/) {}
};

// An interceptor that passes everything through unchanged; interceptors that
// care about only some of the bindings derive from it.
class PassThroughInterceptor : public Interceptor {
 public:
  std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) override { return reader; }
  std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) override { return writer; }
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo&, std::shared_ptr<RtpWriter> writer) override {
    return writer;
  }
  void unbind_local_stream(const StreamInfo&) override {}
  std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo&, std::shared_ptr<RtpReader> reader) override {
    return reader;
  }
  void unbind_remote_stream(const StreamInfo&) override {}
  RtpResult<void> close() override { return {}; }
};

class InterceptorBuilder {
 public:
  virtual ~InterceptorBuilder() = default;
  // `id` names the connection the interceptor serves.
  virtual RtpResult<std::shared_ptr<Interceptor>> build(std::string_view id) = 0;
};

// The builders of a connection's chain, in order.
class InterceptorRegistry {
 public:
  void add(std::shared_ptr<InterceptorBuilder> builder) { builders_.push_back(std::move(builder)); }
  // One interceptor per builder, combined into one chain.
  RtpResult<std::shared_ptr<Interceptor>> build(std::string_view id) const;
  std::size_t size() const { return builders_.size(); }

 private:
  std::vector<std::shared_ptr<InterceptorBuilder>> builders_;
};

// The media session's chain, in this order: NACK responder (plain
// retransmission on the same SSRC), the pacer when given, NACK generator every
// 20 ms, sender and receiver reports (about once a second), receiver-side
// transport-wide feedback. Hand the registry to the connection through
// Configuration::interceptors.
void register_default_interceptors(InterceptorRegistry& registry, std::shared_ptr<InterceptorBuilder> pacer,
                                   std::shared_ptr<quillmere_base::Clock> clock);

}  // namespace quillmere_webrtc
