/*
 * Loads the native library and calls its entry points. Each wrapper resolves its symbol on first
 * use through bind, caches the function pointer in its own slot and forwards its arguments
 * unchanged. A missing symbol throws SymbolMissing, which the bridge's init and call paths turn
 * into failures.
 */
#include "bridge/core_lib_wire.hpp"

namespace quillmere_host::bridge {

Outcome<std::unique_ptr<CoreLibWire>> CoreLibWire::open(const QString& path) {
  std::unique_ptr<CoreLibWire> wire(new CoreLibWire(path));
  // On a load failure the new wire is destroyed as the function returns, and the loader's error
  // text goes into the failure.
  if (!wire->library_.load()) {
    return std::unexpected(BridgeFailure{BridgeFailure::Kind::State,
                                         "failed to load the native library: " + wire->library_.errorString().toStdString()});
  }
  return wire;
}

QString CoreLibWire::description() const { return QStringLiteral("quillmere_host_core at ") + library_.fileName(); }

template <class Fn>
Fn CoreLibWire::bind(Fn& slot, const char* name) {
  // A lookup happens only while the slot is null. A failed lookup throws and leaves the slot null,
  // so the next call tries again.
  if (!slot) {
    slot = reinterpret_cast<Fn>(library_.resolve(name));
    if (!slot) throw SymbolMissing{"entry point " + std::string(name) + " not found"};
  }
  return slot;
}

// The content-hash check is the first entry point the bridge's init touches.
std::int32_t CoreLibWire::content_hash() { return bind(content_hash_, "bridge_content_hash")(); }

void CoreLibWire::store_post_function(QmPostFunction post) {
  bind(store_post_function_, "bridge_store_post_function")(post);
}

std::int64_t CoreLibWire::init_ui_runtime_api(void* runtime_api) {
  return bind(init_ui_runtime_api_, "bridge_init_ui_runtime_api")(runtime_api);
}

void* CoreLibWire::create_shutdown_callback() {
  return bind(create_shutdown_callback_, "bridge_create_shutdown_callback")();
}

std::uint8_t* CoreLibWire::buffer_new(std::int32_t length) { return bind(buffer_new_, "bridge_buffer_new")(length); }

std::uint8_t* CoreLibWire::buffer_resize(std::uint8_t* buffer, std::int32_t old_length, std::int32_t new_length) {
  return bind(buffer_resize_, "bridge_buffer_resize")(buffer, old_length, new_length);
}

QmSyncResult CoreLibWire::dispatch_sync(std::int32_t id, std::uint8_t* buffer, std::int32_t capacity,
                                        std::int32_t length) {
  return bind(dispatch_sync_, "bridge_dispatch_sync")(id, buffer, capacity, length);
}

void CoreLibWire::dispatch_async(std::int32_t id, std::int64_t port, std::uint8_t* buffer, std::int32_t capacity,
                                 std::int32_t length) {
  bind(dispatch_async_, "bridge_dispatch_async")(id, port, buffer, capacity, length);
}

void CoreLibWire::free_sync_result(std::uint8_t* ptr, std::int32_t length) {
  bind(free_sync_result_, "bridge_free_sync_result")(ptr, length);
}

}  // namespace quillmere_host::bridge
