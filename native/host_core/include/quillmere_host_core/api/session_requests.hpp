#pragma once
// The bookkeeping of session requests that wait for the local user: the
// streams that show a prompt for each request nobody trusted, the requests
// themselves with their 60 s deadline, and the approval-mode setting, which
// is stored and returned but changes no behaviour.
//
// Threads: any thread. Recording a request and posting its event happen under
// the hub's lock, so an answer can never meet a request the hub does not yet
// hold and every stream sees requests in one order; the lock is never held
// across a wait, a file access or a network call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere_bridge/contract.hpp"
#include "quillmere_host_core/bridge/stream_sink.hpp"
#include "quillmere_identity/uuid.hpp"

namespace quillmere_host_core::api::session_approval {

using quillmere_bridge::ApprovalMode;
using quillmere_bridge::SessionRequestEventDto;
using quillmere_identity::Uuid;
using RequestSink = bridge::StreamSink<SessionRequestEventDto>;
using Instant = std::chrono::steady_clock::time_point;

// The life of a prompted request, with time passed in: pending until the
// user answers or its deadline passes; then expired (the automatic denial is
// posted) but still held, because an answer that comes later is carried out
// all the same. An answer settles it, which forgets it.
class ApprovalBook {
 public:
  enum class State { Pending, Expired };
  struct Settled {
    std::optional<Uuid> device;
    std::optional<std::string> name;
  };

  // Records (or re-records) a request; the ticket names this prompt, so that
  // the expiry of an earlier prompt of the same id finds nothing to do.
  std::uint64_t prompt(const Uuid& request, const Uuid& device, std::string name, Instant deadline);
  // True exactly once, when this prompt is still pending and `now` has reached
  // its deadline: it is then expired and its denial is the caller's to post.
  bool expire(const Uuid& request, std::uint64_t ticket, Instant now);
  // Forgets the request; its device and name when it was held.
  Settled settle(const Uuid& request);
  std::optional<State> state(const Uuid& request) const;

 private:
  struct Entry {
    Uuid device;
    std::string name;
    Instant deadline;
    std::uint64_t ticket;
    State state;
  };
  std::map<std::string, Entry> entries_;  // by request id text
  std::uint64_t next_ticket_ = 1;
};

class SessionRequestHub {
 public:
  // A stream carries only requests that arrive after it was opened.
  void add_stream(RequestSink sink);

  // Starts a prompt's expiry for its ticket (without waiting); returns what cancels it.
  using StartExpiry = std::function<std::function<void()>(std::uint64_t ticket)>;

  // Records the request (replacing an earlier prompt of the same id, whose
  // expiry is cancelled), starts its expiry, then shows it on every open
  // stream; a stream whose UI port is gone is dropped.
  void prompt(const SessionRequestEventDto& event, const Uuid& request, const Uuid& device, Instant deadline,
              const StartExpiry& start_expiry);
  bool expire(const Uuid& request, std::uint64_t ticket, Instant now);
  // Forgets the request and cancels its pending expiry.
  ApprovalBook::Settled settle(const Uuid& request);
  std::optional<ApprovalBook::State> state(const Uuid& request) const;

  ApprovalMode approval_mode() const;
  void set_approval_mode(ApprovalMode mode);

 private:
  mutable std::mutex mutex_;
  std::vector<RequestSink> sinks_;
  ApprovalBook book_;
  std::map<std::string, std::function<void()>> expiry_cancels_;  // by request id text
  ApprovalMode mode_ = ApprovalMode::Mode0;
};

}  // namespace quillmere_host_core::api::session_approval
