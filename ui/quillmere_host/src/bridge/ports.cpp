/*
 * Keeps one process-wide map from port numbers to handlers under a mutex; post_message checks the
 * port, copies the bytes and queues deliver onto the application's event loop.
 */
#include "bridge/ports.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <map>
#include <mutex>

#include "quillmere_bridge/abi.h"

namespace quillmere_host::bridge {
namespace {

struct Registry {
  std::mutex mutex;
  std::int64_t next = 1;
  std::map<std::int64_t, PortHandler> handlers;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// On the event loop: the handler is looked up again, so a message that was
// queued before its port closed is dropped.
void deliver(std::int64_t port, const QByteArray& bytes) {
  PortHandler handler;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.handlers.find(port);
    if (it == r.handlers.end()) return;
    handler = it->second;
  }
  // The handler is called after the lock is released, so it may open or close ports without
  // deadlocking on the mutex.
  handler(bytes);
}

}  // namespace

std::int64_t open_port(PortHandler handler) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Numbers start at 1 and only grow, so a closed port's number is never handed out again.
  const auto port = r.next++;
  r.handlers.emplace(port, std::move(handler));
  return port;
}

void close_port(std::int64_t port) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.handlers.erase(port);
}

bool post_message(std::int64_t port, void* object) {
  auto* app = QCoreApplication::instance();
  if (!app) return false;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.handlers.contains(port)) return false;
  }
  const auto* message = static_cast<const QmPortMessage*>(object);
  // The bytes are copied now, so the queued call holds its own bytes rather than pointing into the
  // native message.
  QByteArray bytes(reinterpret_cast<const char*>(message->data), message->length);
  QMetaObject::invokeMethod(app, [port, bytes] { deliver(port, bytes); }, Qt::QueuedConnection);
  return true;
}

}  // namespace quillmere_host::bridge
