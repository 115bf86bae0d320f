// A native library of the UI tests' own, standing in for quillmere_host_core:
// it exports the nine bridge entry points, answers each function id with a
// scripted message, counts every entry point's calls and keeps the argument
// bytes of the last call, and lets the test push messages to any port.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillmere_bridge/abi.h"
#include "quillmere_bridge/contract.hpp"

namespace {

std::mutex mutex;
std::int32_t hash = quillmere_bridge::kContentHash;
QmPostFunction post = nullptr;
std::map<std::string, int> calls;
std::map<std::int32_t, std::vector<std::uint8_t>> scripted;
std::map<std::int32_t, std::vector<std::uint8_t>> last_arguments;

void count(const char* name) {
  std::lock_guard lock(mutex);
  ++calls[name];
}

std::vector<std::uint8_t> take_call(std::int32_t id, std::uint8_t* buffer, std::int32_t length) {
  std::lock_guard lock(mutex);
  last_arguments[id].assign(buffer, buffer + length);
  std::free(buffer);
  auto it = scripted.find(id);
  return it == scripted.end() ? std::vector<std::uint8_t>{0} : it->second;
}

bool deliver(std::int64_t port, std::vector<std::uint8_t> bytes) {
  QmPostFunction fn;
  {
    std::lock_guard lock(mutex);
    fn = post;
  }
  QmPortMessage message{bytes.data(), static_cast<std::int32_t>(bytes.size())};
  return fn && fn(port, &message);
}

}  // namespace

extern "C" {

// ---- the test's controls ----
QM_BRIDGE_EXPORT void fake_core_set_hash(std::int32_t value) { hash = value; }
QM_BRIDGE_EXPORT void fake_core_script(std::int32_t id, const std::uint8_t* bytes, std::int32_t length) {
  std::lock_guard lock(mutex);
  scripted[id].assign(bytes, bytes + length);
}
QM_BRIDGE_EXPORT int fake_core_calls(const char* entry_point) {
  std::lock_guard lock(mutex);
  return calls[entry_point];
}
QM_BRIDGE_EXPORT std::int32_t fake_core_last_arguments(std::int32_t id, std::uint8_t* out, std::int32_t capacity) {
  std::lock_guard lock(mutex);
  const auto& bytes = last_arguments[id];
  const auto n = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(capacity));
  if (n > 0) std::memcpy(out, bytes.data(), n);
  return static_cast<std::int32_t>(bytes.size());
}
// Posts from another thread, as the native runtime does; the post's own answer.
QM_BRIDGE_EXPORT bool fake_core_push(std::int64_t port, const std::uint8_t* bytes, std::int32_t length) {
  std::vector<std::uint8_t> copy(bytes, bytes + length);
  bool delivered = false;
  std::thread([&] { delivered = deliver(port, copy); }).join();
  return delivered;
}

// ---- the bridge ----
int32_t bridge_content_hash(void) {
  count("bridge_content_hash");
  return hash;
}
void bridge_store_post_function(QmPostFunction fn) {
  count("bridge_store_post_function");
  std::lock_guard lock(mutex);
  post = fn;
}
int64_t bridge_init_ui_runtime_api(void*) {
  count("bridge_init_ui_runtime_api");
  return 0;
}
void* bridge_create_shutdown_callback(void) {
  count("bridge_create_shutdown_callback");
  return reinterpret_cast<void*>(static_cast<QmShutdownFinalizer>([](void*) {}));
}
uint8_t* bridge_buffer_new(int32_t length) {
  count("bridge_buffer_new");
  return static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(length) + 1, 1));
}
uint8_t* bridge_buffer_resize(uint8_t* buffer, int32_t old_length, int32_t new_length) {
  count("bridge_buffer_resize");
  auto* grown = static_cast<uint8_t*>(std::realloc(buffer, static_cast<std::size_t>(new_length) + 1));
  if (new_length > old_length) std::memset(grown + old_length, 0, static_cast<std::size_t>(new_length - old_length));
  return grown;
}
QmSyncResult bridge_dispatch_sync(int32_t id, uint8_t* buffer, int32_t, int32_t length) {
  count("bridge_dispatch_sync");
  auto reply = take_call(id, buffer, length);
  auto* out = static_cast<uint8_t*>(std::malloc(reply.size()));
  std::memcpy(out, reply.data(), reply.size());
  return {out, static_cast<int32_t>(reply.size())};
}
void bridge_dispatch_async(int32_t id, int64_t port, uint8_t* buffer, int32_t, int32_t length) {
  count("bridge_dispatch_async");
  // Posted before returning; the UI still receives it later, from its event loop.
  deliver(port, take_call(id, buffer, length));
}
void bridge_free_sync_result(uint8_t* ptr, int32_t) {
  count("bridge_free_sync_result");
  std::free(ptr);
}

}  // extern "C"
