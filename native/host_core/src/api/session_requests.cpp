#include "quillmere_host_core/api/session_requests.hpp"

namespace quillmere_host_core::api::session_approval {

void SessionRequestHub::add_stream(RequestSink sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void SessionRequestHub::post(const SessionRequestEventDto& request) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [&](const RequestSink& sink) { return !sink.add(request); });
}

ApprovalMode SessionRequestHub::approval_mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void SessionRequestHub::set_approval_mode(ApprovalMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

}  // namespace quillmere_host_core::api::session_approval
