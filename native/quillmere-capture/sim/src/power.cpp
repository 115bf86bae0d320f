/*
 * Implements the scriptable power backend around one Shared record. The backend, every inhibitor
 * it grants and every notice subscription all hold that record through shared_ptr, so the state
 * survives whichever of them is destroyed first. Granting an inhibition raises the held and
 * created counts for its kind, and destroying the inhibitor lowers held again. Sleep notices
 * queued by notify_sleep wait in one shared deque and go out in order to whichever next() call
 * takes them first. All counters and script flags sit under the Shared mutex.
 */
#include "quillmere_capture/sim/power.hpp"

#include <condition_variable>
#include <deque>

namespace quillmere_capture::sim {

using display_power::InhibitKind;
using display_power::PowerError;

struct SimPowerBackend::Shared {
  mutable std::mutex mutex;
  std::condition_variable_any notice_ready;
  // held falls as inhibitors are destroyed, but created never does; a kind that was never granted
  // has no entry in either map.
  std::map<InhibitKind, int> held, created;
  std::map<InhibitKind, int> refusals;  // kind → error code
  std::map<InhibitKind, std::string> reasons;
  std::optional<int> notices_refusal;
  std::deque<bool> notices;
  bool activity_ok = true;
  bool locked = false;
  bool asleep = false;
  int activity = 0;
};

namespace {

class SimInhibitor final : public display_power::Inhibitor {
 public:
  SimInhibitor(std::shared_ptr<SimPowerBackend::Shared> shared, InhibitKind kind)
      : shared_(std::move(shared)), kind_(kind) {}
  // Takes the shared mutex, so an inhibitor must not be destroyed by a thread that already holds
  // that mutex.
  ~SimInhibitor() override {
    std::lock_guard lock(shared_->mutex);
    --shared_->held[kind_];
  }

 private:
  std::shared_ptr<SimPowerBackend::Shared> shared_;
  InhibitKind kind_;
};

class SimNotices final : public display_power::SleepNotices {
 public:
  explicit SimNotices(std::shared_ptr<SimPowerBackend::Shared> shared) : shared_(std::move(shared)) {}
  std::optional<bool> next(std::stop_token stop) override {
    std::unique_lock lock(shared_->mutex);
    // Blocks until a notice is queued or a stop is requested. The stop-aware wait returns the
    // predicate's value, so a stop with an empty queue yields std::nullopt, while a notice that is
    // already queued is still returned.
    if (!shared_->notice_ready.wait(lock, stop, [&] { return !shared_->notices.empty(); })) return std::nullopt;
    const bool going = shared_->notices.front();
    shared_->notices.pop_front();
    return going;
  }

 private:
  std::shared_ptr<SimPowerBackend::Shared> shared_;
};

}  // namespace

SimPowerBackend::SimPowerBackend() : shared_(std::make_shared<Shared>()) {}
SimPowerBackend::~SimPowerBackend() = default;

quillmere_base::Result<std::unique_ptr<display_power::Inhibitor>, PowerError> SimPowerBackend::inhibit(
    InhibitKind kind, std::string_view why) {
  std::lock_guard lock(shared_->mutex);
  // A scripted refusal applies to every later request of that kind and leaves the counts and the
  // last reason untouched.
  if (auto it = shared_->refusals.find(kind); it != shared_->refusals.end()) {
    return quillmere_base::fail(PowerError{it->second, "refused"});
  }
  ++shared_->held[kind];
  ++shared_->created[kind];
  // Only the most recent reason for each kind is kept, and only from granted requests.
  shared_->reasons[kind] = std::string(why);
  return std::make_unique<SimInhibitor>(shared_, kind);
}

bool SimPowerBackend::declare_user_activity() {
  std::lock_guard lock(shared_->mutex);
  // Counted even when the scripted answer is a failure.
  ++shared_->activity;
  return shared_->activity_ok;
}

bool SimPowerBackend::screen_locked() {
  std::lock_guard lock(shared_->mutex);
  return shared_->locked;
}

bool SimPowerBackend::displays_asleep() {
  std::lock_guard lock(shared_->mutex);
  return shared_->asleep;
}

quillmere_base::Result<std::unique_ptr<display_power::SleepNotices>, PowerError> SimPowerBackend::sleep_notices() {
  std::lock_guard lock(shared_->mutex);
  // Once refused, every later subscription fails with that code; subscriptions made earlier keep
  // receiving notices.
  if (shared_->notices_refusal) return quillmere_base::fail(PowerError{*shared_->notices_refusal, "refused"});
  return std::make_unique<SimNotices>(shared_);
}

void SimPowerBackend::refuse(InhibitKind kind, int code) {
  std::lock_guard lock(shared_->mutex);
  shared_->refusals[kind] = code;
}

void SimPowerBackend::set_activity_ok(bool ok) {
  std::lock_guard lock(shared_->mutex);
  shared_->activity_ok = ok;
}

void SimPowerBackend::set_screen_locked(bool locked) {
  std::lock_guard lock(shared_->mutex);
  shared_->locked = locked;
}

void SimPowerBackend::set_displays_asleep(bool asleep) {
  std::lock_guard lock(shared_->mutex);
  shared_->asleep = asleep;
}

void SimPowerBackend::refuse_sleep_notices(int code) {
  std::lock_guard lock(shared_->mutex);
  shared_->notices_refusal = code;
}

void SimPowerBackend::notify_sleep(bool going_to_sleep) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->notices.push_back(going_to_sleep);
  }
  // Notified after unlocking so that a woken next() can take the mutex at once. notify_all wakes
  // every waiting subscriber, but each notice is still taken by only one of them.
  shared_->notice_ready.notify_all();
}

int SimPowerBackend::held(InhibitKind kind) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->held.find(kind);
  // Kinds that were never granted have no entry and read as zero.
  return it == shared_->held.end() ? 0 : it->second;
}

int SimPowerBackend::created(InhibitKind kind) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->created.find(kind);
  return it == shared_->created.end() ? 0 : it->second;
}

std::string SimPowerBackend::last_reason(InhibitKind kind) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->reasons.find(kind);
  return it == shared_->reasons.end() ? std::string() : it->second;
}

int SimPowerBackend::activity_declarations() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->activity;
}

}  // namespace quillmere_capture::sim
