#pragma once
// The stack's standard interceptors. register_default_interceptors puts them
// into a registry in the order the media session needs.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "quillmere_base/clock.hpp"
#include "quillmere_webrtc/interceptor.hpp"

namespace quillmere_webrtc::media {

using quillmere_base::Clock;

// Answers NACKs by sending the named packets again, unchanged, on the same SSRC.
struct NackResponderSettings {
  std::size_t history = 1024;  // packets kept per stream (a power of two)
};
std::shared_ptr<InterceptorBuilder> nack_responder_builder(NackResponderSettings settings = {});

// Asks for the packets missing from every remote stream that negotiated "nack".
struct NackGeneratorSettings {
  std::chrono::milliseconds interval{100};
  std::size_t log_size = 512;  // sequence numbers remembered per stream (a power of two)
};
std::shared_ptr<InterceptorBuilder> nack_generator_builder(NackGeneratorSettings settings = {});

// Sender reports for local streams and receiver reports for remote ones.
struct ReportSettings {
  std::chrono::milliseconds interval{1000};
};
std::shared_ptr<InterceptorBuilder> reports_builder(std::shared_ptr<Clock> clock, ReportSettings settings = {});

// Transport-wide congestion-control feedback for remote streams that carry
// the transport-wide sequence number (receiver side only).
struct TransportCcSettings {
  std::chrono::milliseconds interval{100};
};
std::shared_ptr<InterceptorBuilder> transport_cc_receiver_builder(TransportCcSettings settings = {});

using quillmere_webrtc::register_default_interceptors;

// An interceptor that sends RTCP of its own, a round every `interval`.
class RtcpSource : public PassThroughInterceptor {
 public:
  explicit RtcpSource(std::chrono::milliseconds interval) : interval_(interval) {}
  std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) override {
    std::lock_guard lock(source_mutex_);
    writer_ = writer;
    return writer;
  }

 protected:
  // True at most once per interval: a round of reports is due at `now`.
  bool due(MediaTime now) {
    std::lock_guard lock(source_mutex_);
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
  }
  // Writes the packets, if any, outside every lock.
  void send(std::span<const RtcpPacket> packets) {
    std::shared_ptr<RtcpWriter> writer;
    {
      std::lock_guard lock(source_mutex_);
      writer = writer_;
    }
    if (writer && !packets.empty()) (void)writer->write(packets);
  }

 private:
  std::chrono::milliseconds interval_;
  std::mutex source_mutex_;
  std::shared_ptr<RtcpWriter> writer_;
  std::optional<MediaTime> last_;
};

// A builder that makes each interceptor with `make`.
class FunctionBuilder final : public InterceptorBuilder {
 public:
  explicit FunctionBuilder(std::function<std::shared_ptr<Interceptor>()> make) : make_(std::move(make)) {}
  RtpResult<std::shared_ptr<Interceptor>> build(std::string_view) override { return make_(); }

 private:
  std::function<std::shared_ptr<Interceptor>()> make_;
};
template <class F>
std::shared_ptr<InterceptorBuilder> make_builder(F make) {
  return std::make_shared<FunctionBuilder>(std::move(make));
}

// 16-bit sequence numbers unwrapped against the last one seen.
class SequenceUnwrapper {
 public:
  std::int64_t unwrap(std::uint16_t seq);

 private:
  std::optional<std::int64_t> last_;
};

}  // namespace quillmere_webrtc::media
