#pragma once
// The threads an owner starts for blocking work, joined when the owner stops,
// so that none outlives it: a thread still running while the process exits
// races the exit handlers of OpenSSL and the statics' destructors.
//
// Threads: any. A thread of the group may start more; `join` waits for those
// too. `join` called on one of the group's own threads (the owner released
// there) leaves that thread to end by itself, as it is already ending.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere_network {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Joins, as `join` does.
  ~ThreadGroup();

  // Starts `body` on a new thread of the group; a thread that cannot be
  // created ends the process with "failed to spawn thread".
  void spawn(std::function<void()> body);
  // The same, for work that can do without: false when no thread could be created.
  bool try_spawn(std::function<void()> body);
  // Waits until every thread of the group has ended.
  void join();

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> ended;
  };
  // Joins the members whose work has ended (their join returns at once).
  void join_ended();

  std::mutex mutex_;
  std::vector<Member> members_;
};

}  // namespace quillmere_network
