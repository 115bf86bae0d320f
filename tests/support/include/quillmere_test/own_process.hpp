#pragma once
// What this test process holds, for tests that check nothing stays behind.
#include <cstddef>
#include <string>

namespace quillmere_test {

std::size_t thread_count();      // entries of /proc/self/task
std::size_t descriptor_count();  // entries of /proc/self/fd
bool has_thread_named(const std::string& name);
// What each descriptor is open on ("3: socket:[123]; ..."), to say which one stayed behind.
std::string open_descriptors();

}  // namespace quillmere_test
