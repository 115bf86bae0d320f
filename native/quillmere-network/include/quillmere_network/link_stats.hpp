#pragma once
// The viewer side's record of its link: the last round trip, receive-window
// figures and the route. Nothing in the host reads it; the viewer-side control
// session records a round trip for every pong.
//
// Threads: every function may be called from any thread; one short-held mutex
// guards the record.
#include <cstdint>
#include <mutex>
#include <optional>

namespace quillmere_network::link_stats {

// Routes as route detection numbers them.
inline constexpr std::uint8_t kRouteLan = 0;
inline constexpr std::uint8_t kRouteDirect = 1;
inline constexpr std::uint8_t kRouteRelay = 2;
inline constexpr std::uint8_t kRouteUnknown = 3;

struct LinkRecord {
  std::optional<double> rtt_ms;
  std::uint64_t receive_window_a = 0;
  std::uint64_t receive_window_b = 0;
  std::uint8_t route = kRouteUnknown;
  bool operator==(const LinkRecord&) const = default;
};

class LinkStats {
 public:
  void record_rtt_us(std::uint64_t us);
  void record_receive_window(std::uint64_t a, std::uint64_t b);
  void set_route(std::uint8_t route);
  void reset();
  LinkRecord snapshot() const;

 private:
  mutable std::mutex mutex_;
  LinkRecord record_;
};

// The process-wide record.
LinkStats& link();
void record_rtt_us(std::uint64_t us);
void record_receive_window(std::uint64_t a, std::uint64_t b);
void set_route(std::uint8_t route);
void reset();
LinkRecord viewer_link_stats();

}  // namespace quillmere_network::link_stats
