#pragma once
// What a test process started and must end however it ends: its child
// processes and temporary folders.
//
// One thread of the test process starts every child (Process) and ends them
// all when the test is stopped: on SIGTERM, SIGINT or SIGHUP it stops each
// child by its pid, leaves the removal of every folder still there to a shell
// that waits for the process's end, and lets the signal end the process. The
// children start from that thread with PR_SET_PDEATHSIG, which fires when the
// thread that forked the child ends: a test's own worker thread would take
// its services with it, this one ends only with the process, so a test killed
// outright (SIGKILL, a crash) takes its services along too.
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace quillmere_test::owner {

// The signals on which a test process ends what it started.
inline constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Runs `start` on the owner's thread and records the child it returns.
// `start` returns the child's pid or throws.
pid_t start_child(const std::function<pid_t()>& start);
// The child was reaped: nothing to end any more.
void forget_child(pid_t pid);

// Creates a fresh folder under the temporary directory and records it.
std::filesystem::path make_folder();
// The folder was removed.
void forget_folder(const std::filesystem::path& folder);

}  // namespace quillmere_test::owner
