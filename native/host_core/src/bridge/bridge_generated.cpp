// The native half of the call bridge: the nine exported entry points, the
// table that binds each API function of the shared list to its body, and the
// executor (BRIDGE_HANDLER) that runs asynchronous calls and stream jobs.
//
// Every call's argument buffer is checked (pointer, capacity, length) and
// decoded completely before anything runs; a decoding failure, bytes left
// over or an exception inside a function becomes a panic result, and the
// bridge carries on.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/dispatch.hpp"
#include "bridge/ports.hpp"
#include "quillmere_bridge/abi.h"
#include "quillmere_host_core/api/identity.hpp"
#include "quillmere_host_core/api/permissions.hpp"
#include "quillmere_host_core/api/viewer_events.hpp"
#include "quillmere_host_core/host_core.hpp"

namespace quillmere_host_core::bridge {
namespace {

namespace qb = quillmere_bridge;
namespace asio = boost::asio;
using qb::OptionalText;

// The bodies, in the order of the shared function list (checked at compile
// time: each body's parameters and result must match its entry).
auto bodies() {
  namespace identity = api::identity;
  namespace permissions = api::permissions;
  return std::tuple{
      /* apple_nonce */ [] { return identity::apple_nonce(); },
      /* check_permissions */ [] { return permissions::check_permissions(); },
      /* get_approval_mode */ [] { return process_core().approvals.hub.approval_mode(); },
      /* google_web_sign_in_start */
      [](OptionalText redirect, OptionalText url) { return identity::google_web_sign_in_start(redirect, url); },
      /* host_status */ [](OptionalText url) { return process_core().host_status(url); },
      /* is_host_running */ [] { return process_core().engine.is_host_running(); },
      /* is_logged_in */ [](OptionalText url) { return identity::is_logged_in(url); },
      /* is_mesh_online */ [] { return process_core().engine.is_mesh_online(); },
      /* is_viewer_connected */ [] { return process_core().viewers.is_viewer_connected(); },
      /* local_device_id */ [](OptionalText url) { return identity::local_device_id(url); },
      /* login */ [](std::string email, OptionalText url) { return identity::login(std::move(email), url); },
      /* login_with_apple */
      [](std::string token, std::string nonce, OptionalText url) {
        return identity::login_with_apple(std::move(token), std::move(nonce), url);
      },
      /* login_with_apple_web */
      [](std::string callback, std::string verifier, OptionalText url) {
        return identity::login_with_apple_web(std::move(callback), std::move(verifier), url);
      },
      /* login_with_google_web */
      [](std::string callback, std::string verifier, OptionalText url) {
        return identity::login_with_google_web(std::move(callback), std::move(verifier), url);
      },
      /* logout */ [](OptionalText url) { return identity::logout(url); },
      /* pair_poll */ [](std::string pair_id, OptionalText url) { return identity::pair_poll(std::move(pair_id), url); },
      /* pair_start */ [](std::string name, OptionalText url) { return identity::pair_start(std::move(name), url); },
      /* register_this_device */
      [](std::string name, OptionalText url) { return identity::register_this_device(std::move(name), url); },
      /* request_accessibility */ [] { return permissions::request_accessibility(); },
      /* request_screen_recording */ [] { return permissions::request_screen_recording(); },
      /* respond_session_request */
      [](std::string request_id, bool approved, OptionalText url) {
        return process_core().approvals.respond_session_request(std::move(request_id), approved, std::move(url));
      },
      /* session_request_stream */
      [](qb::Sink<qb::SessionRequestEventDto> sink) {
        process_core().approvals.hub.add_stream(StreamSink<qb::SessionRequestEventDto>(sink.port));
      },
      /* set_approval_mode */ [](qb::ApprovalMode mode) { process_core().approvals.hub.set_approval_mode(mode); },
      /* start_host_session */
      [](OptionalText control, OptionalText media, OptionalText profile, OptionalText mode) {
        return process_core().engine.start_host_session(std::move(control), std::move(media), std::move(profile),
                                                 std::move(mode));
      },
      /* start_mesh_background */
      [](OptionalText url, OptionalText name) {
        return process_core().engine.start_mesh_background(std::move(url), std::move(name));
      },
      /* stop_host_session */ [] { return process_core().engine.stop_host_session(); },
      /* stored_email */ [](OptionalText url) { return identity::stored_email(url); },
      /* suggested_device_name */ [] { return api::host::default_hostname(); },
      /* viewer_connection_stream */
      [](qb::Sink<qb::ViewerConnectionEventDto> sink) {
        process_core().viewers.add_stream(StreamSink<qb::ViewerConnectionEventDto>(sink.port));
      },
      /* web_sign_in_start */ [](OptionalText url) { return identity::web_sign_in_start(url); },
  };
}

using Bodies = decltype(bodies());
static_assert(std::tuple_size_v<Bodies> == qb::kFunctionCount, "one body per bridge function");

// BRIDGE_HANDLER: created at the first dispatch. Asynchronous calls run on
// the runtime's workers; stream registrations on the pool.
//
// When the last UI side shuts down the handler is stopped and its threads are
// joined: a worker still running while the process exits would race the
// exit handlers of OpenSSL and the statics' destructors. What was still
// queued never runs (its results would be discarded anyway). A dispatch after
// that, from a UI side made later, gets a new handler.
struct BridgeHandler {
  asio::thread_pool runtime{std::max(2u, std::thread::hardware_concurrency())};
  asio::thread_pool pool{std::max(1u, std::thread::hardware_concurrency())};
  Bodies table = bodies();
};

struct Handlers {
  std::mutex mutex;
  BridgeHandler* current = nullptr;
  // Stopped handlers are kept, never destroyed: the engine may still hold
  // executors and tasks of their runtime.
  std::vector<BridgeHandler*> stopped;
};

Handlers& handlers() {
  static auto* all = new Handlers;
  return *all;
}

BridgeHandler& BRIDGE_HANDLER() {
  auto& all = handlers();
  std::lock_guard lock(all.mutex);
  if (!all.current) all.current = new BridgeHandler;
  return *all.current;
}

// Called on the UI's thread, never on a worker of the handler.
void stop_bridge_handler() {
  auto& all = handlers();
  BridgeHandler* handler = nullptr;
  {
    std::lock_guard lock(all.mutex);
    handler = std::exchange(all.current, nullptr);
    if (!handler) return;
    all.stopped.push_back(handler);
  }
  handler->runtime.stop();
  handler->pool.stop();
  handler->runtime.join();
  handler->pool.join();
}

using Table = DispatchTable<Bodies>;

}  // namespace
}  // namespace quillmere_host_core::bridge

using namespace quillmere_host_core::bridge;

extern "C" {

int32_t bridge_content_hash(void) { return quillmere_bridge::kContentHash; }

void bridge_store_post_function(QmPostFunction post) { store_post_function(post); }

// Our UI runtime needs nothing beyond the post function: a port is a number
// it resolves itself. Kept so both halves start up in the same order.
int64_t bridge_init_ui_runtime_api(void*) { return 0; }

void* bridge_create_shutdown_callback(void) {
  ui_side_created();
  return reinterpret_cast<void*>(static_cast<QmShutdownFinalizer>([](void*) {
    if (ui_side_shut_down()) stop_bridge_handler();
  }));
}

QmSyncResult bridge_dispatch_sync(int32_t function_id, uint8_t* buffer, int32_t capacity, int32_t length) {
  auto& handler = BRIDGE_HANDLER();
  auto message = Table::run_sync(handler.table, function_id, ArgumentBuffer{buffer, capacity, length});
  auto* out = static_cast<uint8_t*>(std::malloc(message.size()));
  std::memcpy(out, message.data(), message.size());
  return {out, static_cast<int32_t>(message.size())};
}

void bridge_dispatch_async(int32_t function_id, int64_t reply_port, uint8_t* buffer, int32_t capacity,
                           int32_t length) {
  auto& handler = BRIDGE_HANDLER();
  Table::start_async(handler.table, handler.runtime.get_executor(), handler.pool.get_executor(), function_id,
                     reply_port, ArgumentBuffer{buffer, capacity, length});
}

void bridge_free_sync_result(uint8_t* ptr, int32_t) { std::free(ptr); }

}  // extern "C"
