// The hand-off of a blocking call from a strand to an executor for blocking
// work: where each side runs, that the strand keeps serving meanwhile, errors,
// and a cancelled caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "quillmere_network/blocking_call.hpp"

namespace quillmere_network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A session's run time in small: several workers, the session on a strand of
// them, and a pool of its own for blocking calls.
struct Runtime {
  asio::thread_pool workers{4};
  asio::thread_pool blocking{2};
  asio::strand<asio::thread_pool::executor_type> strand = asio::make_strand(workers.get_executor());

  template <class T>
  T run(asio::awaitable<T> body) {
    return asio::co_spawn(strand, std::move(body), asio::use_future).get();
  }
};

TEST(CallBlocking, RunsTheCallOnTheBlockingExecutorAndResumesOnTheStrand) {
  Runtime rt;
  auto body = [&]() -> asio::awaitable<bool> {
    auto value = co_await call_blocking(rt.blocking.get_executor(), [&] {
      EXPECT_FALSE(rt.strand.running_in_this_thread());
      return std::make_unique<int>(7);  // a result that can only move
    });
    EXPECT_EQ(*value, 7);
    co_await call_blocking(rt.blocking.get_executor(), [] {});  // and one without a result
    co_return rt.strand.running_in_this_thread();
  };
  EXPECT_TRUE(rt.run(body()));
}

// What the hand-off is for: the strand's other work goes on while a call
// blocks. Here the call waits until another coroutine of the same strand has
// run, which could never happen if the call held the strand.
TEST(CallBlocking, TheStrandServesItsOtherWorkWhileACallBlocks) {
  Runtime rt;
  std::promise<void> other_ran;
  auto ran = other_ran.get_future();
  auto body = [&]() -> asio::awaitable<bool> {
    auto other = [&]() -> asio::awaitable<void> {
      other_ran.set_value();
      co_return;
    };
    asio::co_spawn(rt.strand, other(), asio::detached);
    co_return co_await call_blocking(rt.blocking.get_executor(),
                                     [&] { return ran.wait_for(30s) == std::future_status::ready; });
  };
  EXPECT_TRUE(rt.run(body()));
}

TEST(CallBlocking, AnExceptionOfTheCallIsRethrownInTheCaller) {
  Runtime rt;
  auto body = [&]() -> asio::awaitable<std::string> {
    try {
      co_await call_blocking(rt.blocking.get_executor(), []() -> int { throw std::runtime_error("no display"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(rt.run(body()), "no display");
}

// A race the call mostly loses: the operator cancels it, the call runs to its
// end all the same, and the caller resumes on its strand only once it has.
// Nothing of the caller's cancellation state is touched from the blocking
// thread (the sanitizer builds check the memory).
TEST(CallBlocking, ACancelledCallerResumesOnlyOnceTheCallHasReturned) {
  Runtime rt;
  for (int round = 0; round < 200; ++round) {
    auto released = std::make_shared<std::promise<void>>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto call = [released = released->get_future().share(), returned] {
      released.wait();
      returned->store(true);
      return 1;
    };
    auto release = [&]() -> asio::awaitable<void> {
      released->set_value();
      co_return;
    };
    auto body = [&]() -> asio::awaitable<bool> {
      co_await (call_blocking(rt.blocking.get_executor(), call) || release());
      co_return returned->load() && rt.strand.running_in_this_thread();
    };
    ASSERT_TRUE(rt.run(body())) << "round " << round;
  }
}

}  // namespace
}  // namespace quillmere_network
