#pragma once
// The binding of quillmere_host_core's nine entry points, each looked up by
// its exported name on first use, so that a library from another generation
// is refused after its content hash and before anything else is touched.
//
// Threads: the UI's event loop only.
#include <QLibrary>
#include <QString>
#include <memory>

#include "bridge/failure.hpp"
#include "quillmere_bridge/abi.h"

namespace quillmere_host::bridge {

class CoreLibWire {
 public:
  // Opens the library at this path; the loader's error when it cannot.
  static Outcome<std::unique_ptr<CoreLibWire>> open(const QString& path);

  // A description of the opened library, for failure texts.
  QString description() const;

  std::int32_t content_hash();
  void store_post_function(QmPostFunction post);
  std::int64_t init_ui_runtime_api(void* runtime_api);
  void* create_shutdown_callback();
  std::uint8_t* buffer_new(std::int32_t length);
  std::uint8_t* buffer_resize(std::uint8_t* buffer, std::int32_t old_length, std::int32_t new_length);
  QmSyncResult dispatch_sync(std::int32_t id, std::uint8_t* buffer, std::int32_t capacity, std::int32_t length);
  void dispatch_async(std::int32_t id, std::int64_t port, std::uint8_t* buffer, std::int32_t capacity,
                      std::int32_t length);
  void free_sync_result(std::uint8_t* ptr, std::int32_t length);

 private:
  explicit CoreLibWire(const QString& path) : library_(path) {}

  // The entry point by name; throws SymbolMissing when the library lacks it.
  template <class Fn>
  Fn bind(Fn& slot, const char* name);

  QLibrary library_;
  decltype(&bridge_content_hash) content_hash_ = nullptr;
  decltype(&bridge_store_post_function) store_post_function_ = nullptr;
  decltype(&bridge_init_ui_runtime_api) init_ui_runtime_api_ = nullptr;
  decltype(&bridge_create_shutdown_callback) create_shutdown_callback_ = nullptr;
  decltype(&bridge_buffer_new) buffer_new_ = nullptr;
  decltype(&bridge_buffer_resize) buffer_resize_ = nullptr;
  decltype(&bridge_dispatch_sync) dispatch_sync_ = nullptr;
  decltype(&bridge_dispatch_async) dispatch_async_ = nullptr;
  decltype(&bridge_free_sync_result) free_sync_result_ = nullptr;
};

// Raised by a binding whose entry point the library does not export.
struct SymbolMissing {
  std::string text;
};

}  // namespace quillmere_host::bridge
