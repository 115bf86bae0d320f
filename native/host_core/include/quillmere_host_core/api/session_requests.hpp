#pragma once
// The UI's side of session requests: the streams that show a prompt for each
// request nobody trusted, and the approval-mode setting, which is stored and
// returned but changes no behaviour.
//
// Threads: any thread. Posting happens under the hub's lock, so every stream
// sees requests in one order; the lock is never held across a wait.
#include <mutex>
#include <vector>

#include "quillmere_bridge/contract.hpp"
#include "quillmere_host_core/bridge/stream_sink.hpp"

namespace quillmere_host_core::api::session_approval {

using quillmere_bridge::ApprovalMode;
using quillmere_bridge::SessionRequestEventDto;
using RequestSink = bridge::StreamSink<SessionRequestEventDto>;

class SessionRequestHub {
 public:
  // A stream carries only requests that arrive after it was opened.
  void add_stream(RequestSink sink);

  // Shows the request on every open stream; a stream whose UI port is gone is dropped.
  void post(const SessionRequestEventDto& request);

  ApprovalMode approval_mode() const;
  void set_approval_mode(ApprovalMode mode);

 private:
  mutable std::mutex mutex_;
  std::vector<RequestSink> sinks_;
  ApprovalMode mode_ = ApprovalMode::Mode0;
};

}  // namespace quillmere_host_core::api::session_approval
