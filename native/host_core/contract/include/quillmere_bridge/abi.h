#pragma once
// The nine entry points that quillmere_host_core exports for the UI library,
// and the plain types that cross them. Both halves include this one file.
//
// Threads: bridge_dispatch_sync runs on the caller's thread; everything else
// returns at once. The post function the UI stores is called from native
// runtime and pool threads.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What bridge_dispatch_sync returns: a result message the UI owns until it
// passes it to bridge_free_sync_result.
typedef struct {
  uint8_t* ptr;
  int32_t len;
} QmSyncResult;

// The object handed to the UI's post function: one result message or stream
// item. The bytes are valid only during the call; the post function copies them.
typedef struct {
  const uint8_t* data;
  int32_t length;
} QmPortMessage;

// Delivers a message to a UI port; false when the port is closed.
typedef bool (*QmPostFunction)(int64_t port, void* message);

// Runs once when the UI side it was created for shuts down.
typedef void (*QmShutdownFinalizer)(void* unused);

#define QM_BRIDGE_EXPORT __attribute__((visibility("default")))

QM_BRIDGE_EXPORT int32_t bridge_content_hash(void);
QM_BRIDGE_EXPORT void bridge_store_post_function(QmPostFunction post);
QM_BRIDGE_EXPORT int64_t bridge_init_ui_runtime_api(void* runtime_api);
QM_BRIDGE_EXPORT void* bridge_create_shutdown_callback(void);
QM_BRIDGE_EXPORT uint8_t* bridge_buffer_new(int32_t length);
QM_BRIDGE_EXPORT uint8_t* bridge_buffer_resize(uint8_t* buffer, int32_t old_length, int32_t new_length);
QM_BRIDGE_EXPORT QmSyncResult bridge_dispatch_sync(int32_t function_id, uint8_t* buffer, int32_t capacity,
                                                   int32_t length);
QM_BRIDGE_EXPORT void bridge_dispatch_async(int32_t function_id, int64_t reply_port, uint8_t* buffer,
                                            int32_t capacity, int32_t length);
QM_BRIDGE_EXPORT void bridge_free_sync_result(uint8_t* ptr, int32_t len);

#ifdef __cplusplus
}
#endif
