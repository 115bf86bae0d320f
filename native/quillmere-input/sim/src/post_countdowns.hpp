#pragma once
// The countdowns that tests set with fail_post(n): the post after n more fails.
#include <cstddef>
#include <vector>

namespace quillmere_input::sim {

// Counts one post down on every countdown; true when this post is one that fails.
inline bool post_fails(std::vector<std::size_t>& countdowns) {
  bool fails = false;
  for (auto& countdown : countdowns) {
    if (countdown == 0) fails = true;
    --countdown;
  }
  std::erase(countdowns, static_cast<std::size_t>(-1));
  return fails;
}

}  // namespace quillmere_input::sim
