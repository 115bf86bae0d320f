// Posting to the UI's ports: the post function the UI stored at start-up, and
// the count of live UI sides whose last shutdown turns posting into a silent
// discard (results that complete after the UI has gone go nowhere).
#include <atomic>

#include "bridge/ports.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_bridge/abi.h"
#include "quillmere_host_core/bridge/stream_sink.hpp"

namespace quillmere_host_core::bridge {
namespace {

const quillmere_base::log::Logger log{"quillmere_host_core::bridge_generated"};

bool discard(std::int64_t, void*) { return true; }

std::atomic<QmPostFunction> stored_post{nullptr};
std::atomic<int> live_ui_sides{0};

}  // namespace

void store_post_function(QmPostFunction post) { stored_post.store(post); }

void ui_side_created() { live_ui_sides.fetch_add(1); }

bool ui_side_shut_down() {
  if (live_ui_sides.fetch_sub(1) != 1) return false;
  stored_post.store(&discard);
  return true;
}

bool post_to_port(std::int64_t port, std::span<const std::uint8_t> message) {
  const auto post = stored_post.load();
  if (!post) return false;
  QmPortMessage object{message.data(), static_cast<std::int32_t>(message.size())};
  return post(port, &object);
}

void post_end_of_stream(std::int64_t port) {
  const auto message = quillmere_bridge::end_of_stream_message();
  if (!post_to_port(port, message)) log.warn("end of stream not delivered to port {}", port);
}

}  // namespace quillmere_host_core::bridge
