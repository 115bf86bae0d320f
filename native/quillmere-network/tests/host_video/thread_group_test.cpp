// The owned threads of the engine and the stream fit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>

#include "quillmere_network/thread_group.hpp"

namespace {

using namespace std::chrono_literals;
using quillmere_network::ThreadGroup;

// Join must also wait for a thread that one of the group's own threads spawns while join is
// already under way. The inner thread sleeps 20 ms, so it usually ends after the outer one, and a
// count of 2 shows that join did not return early.
TEST(ThreadGroup, JoinWaitsAlsoForThreadsStartedMeanwhileByItsOwn) {
  std::atomic<int> ended{0};
  ThreadGroup group;
  group.spawn([&] {
    group.spawn([&] {
      std::this_thread::sleep_for(20ms);
      ++ended;
    });
    ++ended;
  });
  group.join();
  EXPECT_EQ(ended.load(), 2);
}

// The last reference is dropped on one of the group's own threads, so the group is destroyed and
// joins there. The wait is bounded at 30 s, so a join that waited on its own thread fails the test
// instead of hanging it.
TEST(ThreadGroup, AGroupReleasedOnOneOfItsThreadsDoesNotWaitForThatOne) {
  std::mutex mutex;
  std::condition_variable changed;
  bool let_go = false, released = false;
  auto group = std::make_shared<ThreadGroup>();
  std::weak_ptr<ThreadGroup> watch = group;
  // The lambda holds its own copy of the shared_ptr, so once the outer reference is reset at 579,
  // this copy is the last one.
  group->spawn([&, group]() mutable {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return let_go; });
    lock.unlock();
    group.reset();  // the last reference: the group goes, and joins, on this thread
    lock.lock();
    released = true;
    changed.notify_all();
  });
  group.reset();
  std::unique_lock lock(mutex);
  let_go = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return released; }));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
