#pragma once
// Test support: one Qt application object for the whole test binary, event
// pumping, and synchronous calls through the channel layer.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <optional>

#include "quillmere_channels/method_channel.hpp"

namespace quillmere_shell::testing {

// Runs the event loop until `done` holds, at most `limit`.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Calls `channel` from the UI end and waits for its answer.
inline quillmere_channels::MethodReply call(quillmere_channels::Messenger& messenger, const QString& channel,
                                            const QString& method, QVariant arguments = {}) {
  std::optional<quillmere_channels::MethodReply> reply;
  messenger.invoke(quillmere_channels::Side::Ui, channel, {method, std::move(arguments)},
                   [&](quillmere_channels::MethodReply r) { reply = std::move(r); });
  if (!pump_until([&] { return reply.has_value(); })) throw std::runtime_error("no answer");
  return *reply;
}

}  // namespace quillmere_shell::testing
