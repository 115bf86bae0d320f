#include "core/task.hpp"

#include <unordered_set>

namespace quillmere_host::core {

namespace detail {
namespace {
// Tasks run on the UI's event loop only, so one set serves them all.
std::unordered_set<void*>& dropped() {
  static std::unordered_set<void*> tasks;
  return tasks;
}
}  // namespace

void remember_dropped(std::coroutine_handle<> task) { dropped().insert(task.address()); }
void forget_dropped(std::coroutine_handle<> task) { dropped().erase(task.address()); }

}  // namespace detail

void end_dropped_tasks() {
  auto& tasks = detail::dropped();
  // Destroying one may drop or end others; take them one at a time.
  while (!tasks.empty()) {
    auto task = std::coroutine_handle<>::from_address(*tasks.begin());
    tasks.erase(tasks.begin());
    task.destroy();
  }
}

}  // namespace quillmere_host::core
