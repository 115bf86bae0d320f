#pragma once
// CPU time spent, for benchmarks that report the cores a pipeline uses.
#include <thread>

namespace quillmere_test {

// User and system time of the whole process, in seconds.
double process_cpu_seconds();

// CPU time of one running thread, in seconds.
double thread_cpu_seconds(std::thread& thread);

}  // namespace quillmere_test
