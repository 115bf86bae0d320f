// The UI's tasks on the real event loop: what the UI leaves running when it
// goes is ended with everything it holds, and a timer may let go of itself
// inside its own callback.
#include <gtest/gtest.h>

#include <QPromise>

#include "app_fakes.hpp"
#include "core/task.hpp"
#include "core/timers.hpp"
#include "event_loop_wait.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quillmere_host::testing {
namespace {

using core::Deferred;
using core::Task;
using namespace std::chrono_literals;

Task<> sleeping([[maybe_unused]] std::shared_ptr<int> held) { co_await core::event_loop_timers().sleep(1h); }

Task<> awaiting_a_sleeper(std::shared_ptr<int> held) { co_await sleeping(held); }

Task<> waiting_for(Deferred<bool> answer, [[maybe_unused]] std::shared_ptr<int> held) { co_await answer; }

Task<> waiting_for_a_future(QFuture<int> future, [[maybe_unused]] std::shared_ptr<int> held) {
  (void)co_await core::awaited(future, -1);
}

TEST(Tasks, EndingTheDroppedTasksDestroysEveryWaitAndWhatItHolds) {
  test_app();
  auto held = std::make_shared<int>(0);
  const Deferred<bool> never;     // an answer that comes after the UI has gone
  const Deferred<bool> answered;  // one that comes in time
  QPromise<int> unanswered;       // a native call still out
  unanswered.start();
  core::detach(awaiting_a_sleeper(held));
  core::detach(waiting_for(never, held));
  core::detach(waiting_for(answered, held));
  core::detach(waiting_for_a_future(unanswered.future(), held));
  EXPECT_EQ(held.use_count(), 1 + 2 + 1 + 1 + 1);
  answered.resolve(true);  // that task ends and frees itself
  EXPECT_EQ(held.use_count(), 1 + 2 + 1 + 1);

  core::end_dropped_tasks();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(never.awaited());
  never.resolve(true);  // resumes nothing
  unanswered.finish();
  drain();
  core::end_dropped_tasks();  // nothing left: a second call does nothing
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the ended tasks left memory behind";
#endif
}

TEST(Tasks, ATimerMayLetGoOfItselfInsideItsCallback) {
  test_app();
  int fired = 0;
  std::shared_ptr<core::Timer> timer;
  timer = core::event_loop_timers().every(1ms, [&] {
    ++fired;
    timer.reset();
  });
  ASSERT_TRUE(spin_until([&] { return fired > 0; }));
  drain();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace quillmere_host::testing
