/*
 * Counts and lists entries under /proc/self, where the task folder has one entry per thread and
 * the fd folder one per open descriptor.
 */
#include "quillmere_test/own_process.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace quillmere_test {
namespace {

std::size_t entries(const char* folder) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

}  // namespace

std::size_t thread_count() { return entries("/proc/self/task"); }

// The count includes the descriptor that the directory iterator holds open while it reads.
std::size_t descriptor_count() { return entries("/proc/self/fd"); }

bool has_thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    // Compares the first line of each thread's comm file with the name.
    std::getline(comm, comm_name);
    if (comm_name == name) return true;
  }
  return false;
}

std::string open_descriptors() {
  std::string out;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link that cannot be read shows an empty target, because the error code is ignored.
    out += fd.path().filename().string() + ": " + std::filesystem::read_symlink(fd.path(), ec).string() + "; ";
  }
  return out;
}

}  // namespace quillmere_test
