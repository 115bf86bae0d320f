#pragma once
// Named method channels between the executable and the UI inside one process.
//
// A `Messenger` has two ends, `Side::Host` (the executable's plugins) and
// `Side::Ui` (the UI library). Each end registers at most one handler per
// channel name; a call made from one end is handled by the other end's handler.
// Arguments and answers are plain values: QString, bool, numbers and
// QVariantMap dictionaries with text keys.
//
// Every call is answered exactly once, with a value, an error (code and
// message) or "not implemented". A call to a channel that has no handler at
// the other end, or whose handler lets its `MethodResult` go without
// answering, is answered "not implemented": the caller treats that as a
// missing handler and carries on. A second answer to one call is ignored.
//
// Threads: the messenger lives on the main thread. Calls may be made from any
// thread; handlers and reply callbacks always run on the main thread, never
// inside the call that started them (delivery is queued on the event loop).
// A `MethodResult` may be answered from any thread.
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <variant>

namespace quillmere_channels {

enum class Side { Host, Ui };

struct MethodCall {
  QString method;
  QVariant arguments;  // invalid QVariant when the call has none
};

struct MethodError {
  QString code;
  QString message;
  bool operator==(const MethodError&) const = default;
};

struct NotImplemented {
  bool operator==(const NotImplemented&) const = default;
};

// The answer to one call: a value (possibly none), an error or not implemented.
using MethodReply = std::variant<QVariant, MethodError, NotImplemented>;
using ReplyCallback = std::function<void(MethodReply)>;

// The one answer a handler owes. Move-only; answering twice keeps the first.
class MethodResult {
 public:
  explicit MethodResult(std::function<void(MethodReply)> deliver);
  MethodResult(MethodResult&&) noexcept = default;
  MethodResult& operator=(MethodResult&&) noexcept;
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;
  ~MethodResult();  // unanswered: "not implemented"

  void success(QVariant value = {});
  void error(QString code, QString message);
  void not_implemented();
  bool answered() const;

 private:
  struct State;
  void answer(MethodReply reply);
  std::shared_ptr<State> state_;
};

using MethodHandler = std::function<void(const MethodCall&, MethodResult)>;

class Messenger : public QObject {
 public:
  explicit Messenger(QObject* parent = nullptr);

  // Installs (or, with an empty handler, removes) `side`'s handler of `channel`.
  void set_handler(Side side, const QString& channel, MethodHandler handler);
  bool has_handler(Side side, const QString& channel) const;

  // Calls `channel` at the far end from `from`. `on_reply` (optional) runs on the main thread.
  void invoke(Side from, const QString& channel, MethodCall call, ReplyCallback on_reply = {});

 private:
  void dispatch(Side to, const QString& channel, MethodCall call, ReplyCallback on_reply);
  std::map<std::pair<Side, QString>, MethodHandler> handlers_;
};

// One end of one channel: a name and a side bound to a messenger.
class MethodChannel {
 public:
  MethodChannel(Messenger& messenger, Side side, QString name);
  const QString& name() const { return name_; }
  void set_method_call_handler(MethodHandler handler);
  void invoke_method(const QString& method, QVariant arguments = {}, ReplyCallback on_reply = {});

 private:
  Messenger* messenger_;
  Side side_;
  QString name_;
};

}  // namespace quillmere_channels
