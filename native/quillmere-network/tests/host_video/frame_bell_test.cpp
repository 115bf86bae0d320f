// The forwarder's bell: a waiting session wakes when it rings, not at its limit;
// a ring it has not seen yet is not lost; and a run time that goes while its
// session waits leaves the bell safe to ring.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "quillmere_network/frame_bell.hpp"

namespace quillmere_network::host_video {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(FrameBell, AWaitEndsAtTheRingAndARingNotYetSeenEndsItAtOnce) {
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool);
  FrameBell bell;
  auto waiting = [&](std::uint64_t seen) { return asio::co_spawn(strand, bell.wait(seen, 1h), asio::use_future); };

  // A frame came between the look at the source and the wait.
  auto seen = bell.rings();
  bell.ring();
  EXPECT_EQ(waiting(seen).wait_for(30s), std::future_status::ready);

  // The wait is registered once the strand has gone quiet; a ring from
  // another thread then ends it long before its hour.
  seen = bell.rings();
  auto wait = waiting(seen);
  std::thread forwarder([&] {
    while (wait.wait_for(1ms) != std::future_status::ready) bell.ring();
  });
  EXPECT_EQ(wait.wait_for(30s), std::future_status::ready);
  forwarder.join();
}

TEST(FrameBell, AWaitWithoutARingEndsAtItsLimit) {
  asio::io_context context;
  FrameBell bell;
  auto wait = asio::co_spawn(context, bell.wait(bell.rings(), 1ms), asio::use_future);
  context.run();
  EXPECT_EQ(wait.wait_for(0s), std::future_status::ready);
}

// The session's run time is dropped while its loop waits; the forwarder rings on.
TEST(FrameBell, RingingAfterTheWaitersRunTimeIsGoneTouchesNothingOfIt) {
  FrameBell bell;
  {
    std::optional<asio::io_context> context(std::in_place);
    asio::co_spawn(*context, bell.wait(bell.rings(), 1h), asio::detached);
    context->poll();  // the wait is registered
    context.reset();  // destroys it, suspended
  }
  bell.ring();
  bell.ring();
  EXPECT_EQ(bell.rings(), 2u);
}

}  // namespace
}  // namespace quillmere_network::host_video
