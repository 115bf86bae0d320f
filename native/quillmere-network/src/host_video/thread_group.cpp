/*
 * Runs work on its own threads: each new spawn first joins threads that have finished, and join or
 * destruction waits for all the rest.
 */
#include "quillmere_network/thread_group.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace quillmere_network {

ThreadGroup::~ThreadGroup() { join(); }

// Aborts the process when a thread cannot start, for callers with no fallback.
void ThreadGroup::spawn(std::function<void()> body) {
  if (try_spawn(std::move(body))) return;
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

// Finished threads are joined before one is added, so members_ does not grow with ended threads.
bool ThreadGroup::try_spawn(std::function<void()> body) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  join_ended();
  try {
    members_.push_back({std::thread([body = std::move(body), ended]() mutable {
                          body();
                          // What the work holds goes before it counts as ended.
                          body = nullptr;
                          ended->store(true);
                        }),
                        ended});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ThreadGroup::join_ended() {
  std::erase_if(members_, [](Member& member) {
    if (!member.ended->load()) return false;
    member.thread.join();
    return true;
  });
}

// Repeats because bodies may spawn more threads while join runs; a thread joining its own group
// detaches itself, since a thread cannot join itself.
void ThreadGroup::join() {
  for (;;) {
    std::vector<Member> members;
    {
      std::lock_guard lock(mutex_);
      members.swap(members_);
    }
    if (members.empty()) return;
    for (auto& member : members) {
      if (member.thread.get_id() == std::this_thread::get_id()) {
        member.thread.detach();
      } else {
        member.thread.join();
      }
    }
  }
}

}  // namespace quillmere_network
