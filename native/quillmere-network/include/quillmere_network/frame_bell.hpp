#pragma once
// The streaming loop's bell: the frame forwarder rings it for every frame it
// hands to the media session, and the engine and the session for every other
// event the loop acts on (a stop, a closed "ctrl", an ICE state change, a
// viewer's signal), so that the loop sleeps until there is something to do
// (or a limit passes, for its timed checks) instead of looking every 2 ms.
//
// Threads: ring() may be called from any thread (the forwarder's). One
// coroutine waits at a time, on a strand of its own: the bell wakes it there by
// cancelling its timer, posted to its executor while the bell's lock is held,
// and a wait leaves the bell under that lock however it ends, so the bell never
// reaches an executor whose run time has gone. A second waiter takes the
// first's place; the first then wakes at its limit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quillmere_network::host_video {

class FrameBell {
 public:
  void ring();
  // How many times the bell rang so far: read it before looking for a frame.
  std::uint64_t rings() const;
  // Returns once the bell has rung more than `seen` times (at once if it
  // already has) or `limit` has passed.
  boost::asio::awaitable<void> wait(std::uint64_t seen, std::chrono::nanoseconds limit);

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::weak_ptr<boost::asio::steady_timer> timer;
  };
  mutable std::mutex mutex_;
  std::uint64_t rings_ = 0;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace quillmere_network::host_video
