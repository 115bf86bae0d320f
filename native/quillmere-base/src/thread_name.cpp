/*
 * Gives the OS a short thread name, with the quillmere- prefix cut to qm- and at most 15
 * characters. A thread-local string keeps the full name for logs.
 */
#include "quillmere_base/thread_name.hpp"

#include <pthread.h>

namespace quillmere_base {
namespace {
thread_local std::string current_name;
}

std::string short_thread_name(std::string_view full_name) {
  constexpr std::string_view kPrefix = "quillmere-";
  std::string name;
  if (full_name.starts_with(kPrefix)) {
    name = "qm-";
    name += full_name.substr(kPrefix.size());
  } else {
    name = full_name;
  }
  // E.g. "quillmere-sleep-watch-long" becomes "qm-sleep-watch-".
  if (name.size() > 15) name.resize(15);
  return name;
}

void set_thread_name(std::string_view full_name) {
  current_name = full_name;
  pthread_setname_np(pthread_self(), short_thread_name(full_name).c_str());
}

const std::string& thread_name() { return current_name; }

}  // namespace quillmere_base
