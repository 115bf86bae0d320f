#pragma once
// A test binary whose cases each need a process of their own: they set up
// process-wide state that a case cannot undo (libsecret keeps the first
// Secret Service connection it makes, the identity API its first signed-in
// session). ctest runs every case alone; run directly with several cases
// selected, such a binary runs each of them in a child process of its own,
// one after another, and fails when any of them failed.
//
// Use as the binary's main: QM_CASE_PER_PROCESS_MAIN()
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace quillmere_test {

namespace detail {

inline int run_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "Suite.Name" of every case the filter selects, as the binary lists them.
inline std::vector<std::string> selected_cases(const std::string& self) {
  std::vector<std::string> cases;
  const std::string command = "'" + self + "' --gtest_list_tests '--gtest_filter=" + GTEST_FLAG_GET(filter) + "'";
  FILE* listing = popen(command.c_str(), "r");
  if (!listing) return cases;
  std::string suite;
  char line[4096];
  while (fgets(line, sizeof line, listing)) {
    std::string text(line);
    text = text.substr(0, text.find_first_of("#\n"));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) continue;
    if (text[0] != ' ') {
      suite = text;  // "Suite."
    } else {
      cases.push_back(suite + text.substr(text.find_first_not_of(' ')));
    }
  }
  pclose(listing);
  return cases;
}

}  // namespace detail

inline int run_each_case_in_its_own_process(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  constexpr const char* kOneCase = "QM_TEST_ONE_CASE";
  if (std::getenv(kOneCase) != nullptr || GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return RUN_ALL_TESTS();
  const auto cases = detail::selected_cases(self);
  if (cases.size() <= 1) return RUN_ALL_TESTS();
  setenv(kOneCase, "1", 1);
  std::vector<std::string> failed;
  for (const auto& name : cases) {
    if (detail::run_and_wait({self, "--gtest_filter=" + name}) != 0) failed.push_back(name);
  }
  std::printf("%zu cases, each in a process of its own: %zu failed\n", cases.size(), failed.size());
  for (const auto& name : failed) std::printf("  failed: %s\n", name.c_str());
  return failed.empty() ? 0 : 1;
}

}  // namespace quillmere_test

#define QM_CASE_PER_PROCESS_MAIN() \
  int main(int argc, char** argv) { return quillmere_test::run_each_case_in_its_own_process(argc, argv); }
