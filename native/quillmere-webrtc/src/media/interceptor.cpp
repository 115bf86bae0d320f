/*
 * Builds one interceptor per id by asking every registered builder in turn and wrapping the
 * results in a Chain, which forwards each hook to all of its links in registration order.
 */
#include "quillmere_webrtc/interceptor.hpp"

#include <algorithm>

namespace quillmere_webrtc {

// Compares whole entries for exact equality, so an entry carrying more than the bare type does not
// match.
bool StreamInfo::has_feedback(std::string_view type) const {
  return std::find(rtcp_feedback.begin(), rtcp_feedback.end(), type) != rtcp_feedback.end();
}

namespace {

// Binds each interceptor around what the one before it returned, so the
// first one registered ends up next to the transport.
class Chain final : public Interceptor {
 public:
  explicit Chain(std::vector<std::shared_ptr<Interceptor>> links) : links_(std::move(links)) {}

  std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) override {
    for (auto& link : links_) reader = link->bind_rtcp_reader(std::move(reader));
    return reader;
  }
  std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) override {
    for (auto& link : links_) writer = link->bind_rtcp_writer(std::move(writer));
    return writer;
  }
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) override {
    for (auto& link : links_) writer = link->bind_local_stream(info, std::move(writer));
    return writer;
  }
  // Unbinding visits the links in the same order as binding, not in reverse.
  void unbind_local_stream(const StreamInfo& info) override {
    for (auto& link : links_) link->unbind_local_stream(info);
  }
  std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo& info, std::shared_ptr<RtpReader> reader) override {
    for (auto& link : links_) reader = link->bind_remote_stream(info, std::move(reader));
    return reader;
  }
  void unbind_remote_stream(const StreamInfo& info) override {
    for (auto& link : links_) link->unbind_remote_stream(info);
  }
  // Every link is closed even after one fails. first stays in its default state and is replaced
  // only by the first failure; later errors are dropped.
  RtpResult<void> close() override {
    RtpResult<void> first;
    for (auto& link : links_) {
      auto closed = link->close();
      if (!closed && first) first = std::move(closed);
    }
    return first;
  }
  void poll(MediaTime now) override {
    for (auto& link : links_) link->poll(now);
  }

 private:
  std::vector<std::shared_ptr<Interceptor>> links_;
};

}  // namespace

// The first failing builder aborts the whole build and its error is returned. The links built so
// far are discarded.
RtpResult<std::shared_ptr<Interceptor>> InterceptorRegistry::build(std::string_view id) const {
  std::vector<std::shared_ptr<Interceptor>> links;
  links.reserve(builders_.size());
  for (const auto& builder : builders_) {
    auto built = builder->build(id);
    if (!built) return quillmere_base::fail(built.error());
    links.push_back(std::move(*built));
  }
  return std::make_shared<Chain>(std::move(links));
}

}  // namespace quillmere_webrtc
