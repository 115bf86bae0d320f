/*
 * Implements the one-answer `MethodResult` and the queued dispatch behind `Messenger`. `invoke`
 * posts the call to the event loop, and `dispatch` later runs there. `dispatch` wraps the caller's
 * reply callback in a `MethodResult` whose delivery function queues the callback again, and hands
 * that result to the far end's handler. A `MethodResult` shares one `State` with its moved-to
 * copies. The first answer empties `deliver`, so any later answer, including the destructor's "not
 * implemented", finds nothing to call.
 */
#include "quillmere_channels/method_channel.hpp"

#include <QMetaObject>
#include <QPointer>

#include <mutex>

namespace quillmere_channels {

// The mutex lets answers race from several threads; only the one that takes `deliver` calls it.
struct MethodResult::State {
  std::mutex mutex;
  std::function<void(MethodReply)> deliver;  // emptied by the first answer
};

MethodResult::MethodResult(std::function<void(MethodReply)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

MethodResult& MethodResult::operator=(MethodResult&& other) noexcept {
  if (this != &other) {
    // The result being overwritten is answered "not implemented" first, so its call still gets
    // exactly one answer.
    if (state_) answer(NotImplemented{});
    state_ = std::move(other.state_);
  }
  return *this;
}

MethodResult::~MethodResult() {
  if (state_) answer(NotImplemented{});
}

void MethodResult::success(QVariant value) { answer(std::move(value)); }
void MethodResult::error(QString code, QString message) { answer(MethodError{std::move(code), std::move(message)}); }
void MethodResult::not_implemented() { answer(NotImplemented{}); }

bool MethodResult::answered() const {
  // A moved-from result has no state and counts as answered.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->deliver;
}

void MethodResult::answer(MethodReply reply) {
  if (!state_) return;
  std::function<void(MethodReply)> deliver;
  {
    std::lock_guard lock(state_->mutex);
    deliver = std::exchange(state_->deliver, nullptr);
  }
  // `deliver` runs outside the lock, so a delivery that takes long does not block `answered()` on
  // other threads.
  if (deliver) deliver(std::move(reply));
}

Messenger::Messenger(QObject* parent) : QObject(parent) {}

void Messenger::set_handler(Side side, const QString& channel, MethodHandler handler) {
  if (handler) {
    handlers_[{side, channel}] = std::move(handler);
  } else {
    handlers_.erase({side, channel});
  }
}

bool Messenger::has_handler(Side side, const QString& channel) const { return handlers_.contains({side, channel}); }

void Messenger::invoke(Side from, const QString& channel, MethodCall call, ReplyCallback on_reply) {
  // The far end is always the other side: a Host call reaches the Ui handler, and a Ui call
  // reaches the Host handler.
  const Side to = from == Side::Host ? Side::Ui : Side::Host;
  // Queued even on the main thread, so a handler never runs inside its caller.
  QMetaObject::invokeMethod(
      this,
      [this, to, channel, call = std::move(call), on_reply = std::move(on_reply)]() mutable {
        dispatch(to, channel, std::move(call), std::move(on_reply));
      },
      Qt::QueuedConnection);
}

void Messenger::dispatch(Side to, const QString& channel, MethodCall call, ReplyCallback on_reply) {
  QPointer<Messenger> self(this);
  MethodResult result([self, on_reply = std::move(on_reply)](MethodReply reply) mutable {
    // The answer is still spent when there is no callback or the messenger is gone, but it is then
    // dropped.
    if (!on_reply || !self) return;
    QMetaObject::invokeMethod(
        self.data(), [on_reply = std::move(on_reply), reply = std::move(reply)]() mutable { on_reply(std::move(reply)); },
        Qt::QueuedConnection);
  });
  // The key is (side, channel) only; the handler reads the method name from `call`.
  auto it = handlers_.find({to, channel});
  if (it == handlers_.end()) return;  // `result` answers "not implemented" as it goes
  // A copy: the handler may replace itself while it runs.
  MethodHandler handler = it->second;
  handler(call, std::move(result));
}

MethodChannel::MethodChannel(Messenger& messenger, Side side, QString name)
    : messenger_(&messenger), side_(side), name_(std::move(name)) {}

void MethodChannel::set_method_call_handler(MethodHandler handler) {
  messenger_->set_handler(side_, name_, std::move(handler));
}

void MethodChannel::invoke_method(const QString& method, QVariant arguments, ReplyCallback on_reply) {
  messenger_->invoke(side_, name_, MethodCall{method, std::move(arguments)}, std::move(on_reply));
}

}  // namespace quillmere_channels
