/*
 * Keeps one process-wide record of the viewer link's round-trip time, receive windows and route. A
 * mutex guards it so that writers and readers on different threads see whole updates. The free
 * functions all forward to the single instance from link(), and viewer_link_stats returns a copy
 * taken under the lock.
 */
#include "quillmere_network/link_stats.hpp"

namespace quillmere_network::link_stats {

void LinkStats::record_rtt_us(std::uint64_t us) {
  std::lock_guard lock(mutex_);
  // Microseconds to milliseconds: 2500 us is stored as 2.5 ms.
  record_.rtt_ms = static_cast<double>(us) / 1000.0;
}

void LinkStats::record_receive_window(std::uint64_t a, std::uint64_t b) {
  std::lock_guard lock(mutex_);
  record_.receive_window_a = a;
  record_.receive_window_b = b;
}

void LinkStats::set_route(std::uint8_t route) {
  std::lock_guard lock(mutex_);
  record_.route = route;
}

void LinkStats::reset() {
  std::lock_guard lock(mutex_);
  record_ = LinkRecord{};
}

LinkRecord LinkStats::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

LinkStats& link() {
  static LinkStats stats;
  return stats;
}

void record_rtt_us(std::uint64_t us) { link().record_rtt_us(us); }
void record_receive_window(std::uint64_t a, std::uint64_t b) { link().record_receive_window(a, b); }
void set_route(std::uint8_t route) { link().set_route(route); }
void reset() { link().reset(); }
LinkRecord viewer_link_stats() { return link().snapshot(); }

}  // namespace quillmere_network::link_stats
