/*
 * Scripted implementations of the host API, window, timers, tray and approval ports for the app's
 * tests. All of them write what they are asked to do into one Log, so a test can check both the
 * calls and their order. FakeHostApi answers from its public fields, and its asynchronous calls
 * can be held by name and released later, so a test can inspect state while a call is pending.
 * ManualTimers fires timers only when advance moves its virtual clock. drain pumps the Qt event
 * loop so queued work finishes before assertions.
 */
#pragma once
// Stand-ins for what the app's logic talks to: the native library's API, the
// window, the timers (virtual time), the tray and the approval controller.
// Everything they are asked to do goes into one shared log, in order.
#include <QCoreApplication>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/hosting_ports.hpp"
#include "core/host_api.hpp"
#include "core/host_window.hpp"
#include "core/timers.hpp"
#include "event_loop_wait.hpp"

namespace quillmere_host::testing {

namespace qb = quillmere_bridge;
using core::Outcome;
using core::Task;

struct Log {
  std::vector<std::string> entries;
  void add(std::string entry) { entries.push_back(std::move(entry)); }
  int count(const std::string& entry) const {
    int n = 0;
    // Every match counts, so a call made twice gives 2; has is count greater than 0.
    for (const auto& e : entries) n += e == entry;
    return n;
  }
  bool has(const std::string& entry) const { return count(entry) > 0; }
  // Index of the first entry equal to `entry` at or after `from`; -1 when none.
  int index(const std::string& entry, int from = 0) const {
    // Passing the previous index plus one as from finds the next occurrence, which lets a test
    // check that one entry comes after another. With entries {a, b, a}, index("a") is 0 and
    // index("a", 1) is 2.
    for (int i = from; i < static_cast<int>(entries.size()); ++i) {
      if (entries[static_cast<std::size_t>(i)] == entry) return i;
    }
    return -1;
  }
  void clear() { entries.clear(); }
};

// Builds an error-text failure for scripting a failing answer in one of the Outcome fields.
inline core::BridgeFailure error_text(std::string text) {
  return {core::BridgeFailure::Kind::ErrorText, std::move(text)};
}

class FakeHostApi final : public core::HostApi {
 public:
  explicit FakeHostApi(Log& log) : log_(log) {}

  // Scripted answers.
  Outcome<bool> loggedIn = true;
  Outcome<qb::PermissionStatusDto> permissions = qb::PermissionStatusDto{true, true};
  Outcome<std::string> mesh = std::string("ok");
  Outcome<qb::Unit> session = qb::Unit{};
  // Each stopHostSession takes the next queued outcome; once the queue is empty it succeeds.
  std::deque<Outcome<qb::Unit>> stops;  // empty: success
  Outcome<qb::Unit> loggedOut = qb::Unit{};
  bool meshOnline = true;
  bool viewerConnected = false;
  Outcome<qb::HostStatusDto> status = qb::HostStatusDto{true, true, false, std::nullopt, "studio", "me@example.com", ""};
  // pairPoll answers from this queue in order and answers false once it is empty.
  std::deque<Outcome<bool>> polls;
  Outcome<qb::PairTicketDto> ticket = qb::PairTicketDto{"pair-1", "ABCD-1234", 300};
  Outcome<bool> webLogin = true;
  Outcome<std::string> registered = std::string("device-1");
  Outcome<qb::Unit> responded = qb::Unit{};

  // The next call of `name` waits until `release(name)`.
  void hold(const std::string& name) { held_.emplace(name, core::Deferred<bool>()); }
  // The gate is erased from held_ before it is resolved, through a copy, so a call made after
  // release is not held again. Releasing a name that is not held does nothing.
  void release(const std::string& name) {
    auto it = held_.find(name);
    if (it == held_.end()) return;
    auto gate = it->second;
    held_.erase(it);
    gate.resolve(true);
  }
  // Lets every held call go on (a test's end: nothing may stay suspended).
  void releaseAll() {
    while (!held_.empty()) release(held_.begin()->first);
  }
  bool waiting(const std::string& name) const {
    auto it = held_.find(name);
    return it != held_.end() && it->second.awaited();
  }

  int viewerSubscriptions = 0;
  int sessionSubscriptions = 0;
  void pushViewer(bool connected, std::optional<std::string> peer) {
    for (auto& [id, handlers] : viewerHandlers_) handlers.on_item({connected, peer});
  }
  void pushViewerError(const std::string& text) {
    for (auto& [id, handlers] : viewerHandlers_) handlers.on_error({core::BridgeFailure::Kind::StreamItem, text});
  }
  void pushSessionRequest(const qb::SessionRequestEventDto& request) {
    // Handlers run on a copy of the registry: a handler may cancel a subscription, which erases
    // from sessionHandlers_ while the loop is still walking it.
    auto copy = sessionHandlers_;
    for (auto& [id, handlers] : copy) handlers.on_item(request);
  }
  // These count subscriptions not yet cancelled or destroyed, unlike the counters above, which
  // count every subscribe.
  std::size_t liveViewerSubscriptions() const { return viewerHandlers_.size(); }
  std::size_t liveSessionSubscriptions() const { return sessionHandlers_.size(); }

  Outcome<qb::PermissionStatusDto> checkPermissions() override {
    log_.add("checkPermissions");
    return permissions;
  }
  Outcome<qb::WebSignInDto> googleWebSignInStart(const core::OptionalText&) override {
    log_.add("googleWebSignInStart");
    return qb::WebSignInDto{"https://coordinator.test/google", "verifier-g", "quillmere-host"};
  }
  // Not logged, unlike most calls, so reading the status leaves the log unchanged.
  Outcome<qb::HostStatusDto> hostStatus(const core::OptionalText&) override { return status; }
  Outcome<bool> isLoggedIn(const core::OptionalText&) override {
    log_.add("isLoggedIn");
    return loggedIn;
  }
  Outcome<bool> isMeshOnline() override {
    log_.add("isMeshOnline");
    return meshOnline;
  }
  Outcome<bool> isViewerConnected() override { return viewerConnected; }
  Task<Outcome<bool>> loginWithAppleWeb(std::string callback, std::string verifier, core::OptionalText) override {
    // The entry names the call with its arguments. answer uses the text before "(" as the hold
    // name, so hold("loginWithAppleWeb") holds the call whatever its arguments.
    return answer("loginWithAppleWeb(" + callback + "," + verifier + ")", &FakeHostApi::webLogin);
  }
  Task<Outcome<bool>> loginWithGoogleWeb(std::string callback, std::string verifier, core::OptionalText) override {
    return answer("loginWithGoogleWeb(" + callback + "," + verifier + ")", &FakeHostApi::webLogin);
  }
  Task<Outcome<qb::Unit>> logout(core::OptionalText) override { return answer("logout", &FakeHostApi::loggedOut); }
  Task<Outcome<bool>> pairPoll(std::string pairId, core::OptionalText) override {
    return pollAnswer("pairPoll(" + pairId + ")");
  }
  Task<Outcome<qb::PairTicketDto>> pairStart(std::string deviceName, core::OptionalText) override {
    return answer("pairStart(" + deviceName + ")", &FakeHostApi::ticket);
  }
  Task<Outcome<std::string>> registerThisDevice(std::string deviceName, core::OptionalText) override {
    return answer("registerThisDevice(" + deviceName + ")", &FakeHostApi::registered);
  }
  Outcome<bool> requestAccessibility() override {
    log_.add("requestAccessibility");
    return true;
  }
  Outcome<bool> requestScreenRecording() override {
    log_.add("requestScreenRecording");
    return true;
  }
  Task<Outcome<qb::Unit>> respondSessionRequest(std::string id, bool approved, core::OptionalText) override {
    return answer("respondSessionRequest(" + id + "," + (approved ? "true" : "false") + ")",
                  &FakeHostApi::responded);
  }
  std::unique_ptr<core::Subscription> sessionRequestStream(
      core::StreamHandlers<qb::SessionRequestEventDto> handlers) override {
    log_.add("sessionRequestStream");
    ++sessionSubscriptions;
    return subscribe(sessionHandlers_, std::move(handlers));
  }
  Task<Outcome<qb::Unit>> startHostSession() override {
    return answer("startHostSession", &FakeHostApi::session);
  }
  Task<Outcome<std::string>> startMeshBackground(core::OptionalText, core::OptionalText deviceName) override {
    return answer("startMeshBackground(" + deviceName.value_or("") + ")", &FakeHostApi::mesh);
  }
  Task<Outcome<qb::Unit>> stopHostSession() override { return stopAnswer(); }
  Outcome<std::optional<std::string>> storedEmail(const core::OptionalText&) override {
    return std::optional<std::string>("me@example.com");
  }
  Outcome<std::string> suggestedDeviceName() override { return std::string("studio"); }
  std::unique_ptr<core::Subscription> viewerConnectionStream(
      core::StreamHandlers<qb::ViewerConnectionEventDto> handlers) override {
    log_.add("viewerConnectionStream");
    ++viewerSubscriptions;
    return subscribe(viewerHandlers_, std::move(handlers));
  }
  Outcome<qb::WebSignInDto> webSignInStart(const core::OptionalText&) override {
    log_.add("webSignInStart");
    return qb::WebSignInDto{"https://coordinator.test/apple", "verifier-a", "quillmere-host"};
  }

 private:
  template <class Handlers>
  class FakeSubscription final : public core::Subscription {
   public:
    FakeSubscription(std::map<int, Handlers>& registry, int id) : registry_(registry), id_(id) {}
    // Destroying the subscription also cancels it, so dropping a subscription unregisters its
    // handlers.
    ~FakeSubscription() override { cancel(); }
    // Erasing by id makes a second cancel, or the destructor after a cancel, a no-op.
    void cancel() override { registry_.erase(id_); }

   private:
    std::map<int, Handlers>& registry_;
    int id_;
  };

  template <class Handlers>
  std::unique_ptr<core::Subscription> subscribe(std::map<int, Handlers>& registry, Handlers handlers) {
    // One counter serves both streams, so ids never repeat within one fake.
    const int id = nextSubscription_++;
    registry.emplace(id, std::move(handlers));
    return std::make_unique<FakeSubscription<Handlers>>(registry, id);
  }

  Task<> gate(std::string name) {
    auto it = held_.find(name);
    if (it == held_.end()) co_return;
    // The coroutine awaits a copy, so the gate survives release erasing the map entry.
    auto waitFor = it->second;
    co_await waitFor;
  }

  template <class T>
  Task<Outcome<T>> answer(std::string entry, Outcome<T> FakeHostApi::*result) {
    // The call is logged before the gate, so a held call already shows in the log while it waits.
    log_.add(entry);
    const auto paren = entry.find('(');
    const std::string name = entry.substr(0, paren);
    co_await gate(name);
    // The field is read only after the gate, so a test may change the scripted answer while the
    // call is held.
    co_return this->*result;
  }

  Task<Outcome<qb::Unit>> stopAnswer() {
    log_.add("stopHostSession");
    co_await gate("stopHostSession");
    if (stops.empty()) co_return qb::Unit{};
    auto next = stops.front();
    stops.pop_front();
    co_return next;
  }

  Task<Outcome<bool>> pollAnswer(std::string entry) {
    log_.add(entry);
    co_await gate("pairPoll");
    if (polls.empty()) co_return false;
    auto next = polls.front();
    polls.pop_front();
    co_return next;
  }

  Log& log_;
  std::map<std::string, core::Deferred<bool>> held_;
  std::map<int, core::StreamHandlers<qb::ViewerConnectionEventDto>> viewerHandlers_;
  std::map<int, core::StreamHandlers<qb::SessionRequestEventDto>> sessionHandlers_;
  int nextSubscription_ = 1;
};

class FakeWindow final : public core::HostWindow {
 public:
  explicit FakeWindow(Log& log) : log_(log) {}
  void show() override {
    visible = true;
    log_.add("window.show");
  }
  void focus() override { log_.add("window.focus"); }
  void hide() override {
    visible = false;
    log_.add("window.hide");
  }
  QSize size() const override { return current; }
  void resize(QSize size) override {
    current = size;
    log_.add("window.resize(" + std::to_string(size.width()) + "x" + std::to_string(size.height()) + ")");
  }
  std::optional<int> primaryVisibleHeight() const override { return displayHeight; }
  void startMove() override { log_.add("window.startMove"); }
  void minimize() override { log_.add("window.minimize"); }

  bool visible = true;
  QSize current{440, 760};
  std::optional<int> displayHeight = 1000;

 private:
  Log& log_;
};

// Virtual time: timers fire only when the test advances the clock.
class ManualTimers final : public core::Timers {
 public:
  std::shared_ptr<core::Timer> start(core::milliseconds interval, bool periodic, std::function<void()> fire) override {
    auto timer = std::make_shared<Entry>();
    // Due times are absolute on the virtual clock: a timer started at 300 with interval 200 is due
    // at 500.
    timer->due = now_ + interval;
    timer->interval = interval;
    timer->periodic = periodic;
    timer->fire = std::move(fire);
    entries_.push_back(timer);
    return timer;
  }

  // Moves the clock on, firing every timer that falls due in order.
  void advance(core::milliseconds by) {
    const auto until = now_ + by;
    for (;;) {
      std::shared_ptr<Entry> next;
      for (const auto& entry : entries_) {
        // Picks the earliest due, live, uncancelled timer within the window. On a tie the one
        // started first wins, since only a strictly earlier due replaces it.
        if (auto e = entry.lock(); e && !e->cancelled && e->due <= until && (!next || e->due < next->due)) next = e;
      }
      if (!next) break;
      // The clock jumps to the firing time, so a timer started inside fire counts from there.
      now_ = next->due;
      if (next->periodic) {
        // A periodic timer is rescheduled before it fires and may fire again in the same advance.
        // With interval 100 started at 0, advance(350) fires it at 100, 200 and 300.
        next->due += next->interval;
      } else {
        // A one-shot is marked cancelled before it fires, so it fires once and pending no longer
        // counts it.
        next->cancelled = true;
      }
      auto fire = next->fire;
      fire();
    }
    // After the last due timer, the clock still lands on the full target.
    now_ = until;
  }
  std::size_t pending() const {
    std::size_t n = 0;
    for (const auto& entry : entries_) {
      if (auto e = entry.lock(); e && !e->cancelled) ++n;
    }
    return n;
  }

 private:
  struct Entry final : core::Timer {
    core::milliseconds due{0};
    core::milliseconds interval{0};
    bool periodic = false;
    bool cancelled = false;
    std::function<void()> fire;
    void cancel() override { cancelled = true; }
  };
  core::milliseconds now_{0};
  // Held weakly: a timer whose returned pointer is dropped is skipped and never fires.
  std::vector<std::weak_ptr<Entry>> entries_;
};

class FakeTray final : public app::TrayPort {
 public:
  FakeTray(Log& log, app::TrayCallbacks callbacks) : callbacks(std::move(callbacks)), log_(log) {}
  Task<std::expected<void, QString>> init() override {
    log_.add("tray.init");
    co_return std::expected<void, QString>{};
  }
  Task<> updateMenu() override {
    log_.add("tray.updateMenu");
    co_return;
  }
  void dispose() override { log_.add("tray.dispose"); }
  app::TrayCallbacks callbacks;

 private:
  Log& log_;
};

class FakeApproval final : public app::ApprovalPort {
 public:
  explicit FakeApproval(Log& log) : log_(log) {}
  void startListening() override { log_.add("approval.startListening"); }
  void dispose() override { log_.add("approval.dispose"); }

 private:
  Log& log_;
};

// Runs what is queued on the event loop (answers of channel calls, deferred
// deletes) until nothing is left of a test's work.
inline void drain() {
  // Ten passes let work that was posted by work run in an earlier pass run as well. A chain longer
  // than that is left queued.
  for (int pass = 0; pass < 10; ++pass) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A QCoreApplication for the test's process (gtest runs one case per process under ctest).
inline QCoreApplication& test_app() {
  static int argc = 1;
  static char name[] = "quillmere_host_app_tests";
  static char* argv[] = {name, nullptr};
  // Created once per process and never deleted. argc and argv are static because QCoreApplication
  // keeps referring to them.
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

}  // namespace quillmere_host::testing
