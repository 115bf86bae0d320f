/*
 * ApprovalBook keeps one entry per pending session request, keyed by the request's text form and
 * tagged with a ticket. SessionRequestHub wraps the book and its sinks behind one mutex and adds
 * an expiry-cancel function per request. prompt records the entry, starts expiry with the new
 * ticket and posts the event to the sinks. expire succeeds only for the latest ticket once its
 * deadline has passed, and settle removes the entry and cancels its expiry. Cancel functions
 * always run after the mutex is released.
 */
#include "quillmere_host_core/api/session_requests.hpp"

namespace quillmere_host_core::api::session_approval {

std::uint64_t ApprovalBook::prompt(const Uuid& request, const Uuid& device, std::string name, Instant deadline) {
  // A re-prompt for the same request overwrites its entry with a new ticket: if the first prompt
  // got 4 and the re-prompt 5, the timer still holding 4 finds its expire returning false.
  const auto ticket = next_ticket_++;
  entries_[request.to_string()] = Entry{device, std::move(name), deadline, ticket, State::Pending};
  return ticket;
}

bool ApprovalBook::expire(const Uuid& request, std::uint64_t ticket, Instant now) {
  auto it = entries_.find(request.to_string());
  if (it == entries_.end() || it->second.ticket != ticket) return false;
  // An entry already Expired is left alone, and so is one before its deadline; now equal to the
  // deadline counts as expired.
  if (it->second.state != State::Pending || now < it->second.deadline) return false;
  it->second.state = State::Expired;
  return true;
}

ApprovalBook::Settled ApprovalBook::settle(const Uuid& request) {
  // Removes the entry whatever its state, Pending or Expired.
  auto node = entries_.extract(request.to_string());
  if (!node) return {};
  return {node.mapped().device, std::move(node.mapped().name)};
}

std::optional<ApprovalBook::State> ApprovalBook::state(const Uuid& request) const {
  auto it = entries_.find(request.to_string());
  if (it == entries_.end()) return std::nullopt;
  return it->second.state;
}

void SessionRequestHub::add_stream(RequestSink sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void SessionRequestHub::prompt(const SessionRequestEventDto& event, const Uuid& request, const Uuid& device,
                               Instant deadline, const StartExpiry& start_expiry) {
  std::function<void()> replaced;
  {
    std::lock_guard lock(mutex_);
    const auto ticket = book_.prompt(request, device, event.display_name, deadline);
    // The cancel from an earlier prompt of this request is swapped out, so only the newest expiry
    // stays registered.
    replaced = std::exchange(expiry_cancels_[request.to_string()], start_expiry(ticket));
    std::erase_if(sinks_, [&](const RequestSink& sink) { return !sink.add(event); });
  }
  // Runs outside the mutex, so a cancel that calls back into the hub cannot deadlock on it.
  if (replaced) replaced();
}

bool SessionRequestHub::expire(const Uuid& request, std::uint64_t ticket, Instant now) {
  std::lock_guard lock(mutex_);
  return book_.expire(request, ticket, now);
}

ApprovalBook::Settled SessionRequestHub::settle(const Uuid& request) {
  ApprovalBook::Settled settled;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    settled = book_.settle(request);
    // Taken out under the lock and called after it, for the same reason as in prompt.
    if (auto node = expiry_cancels_.extract(request.to_string())) cancel = std::move(node.mapped());
  }
  if (cancel) cancel();
  return settled;
}

std::optional<ApprovalBook::State> SessionRequestHub::state(const Uuid& request) const {
  std::lock_guard lock(mutex_);
  return book_.state(request);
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
