/*
 * Reads CPU time: the process total from getrusage, and one thread's time from its pthread CPU
 * clock.
 */
#include "quillmere_test/cpu_time.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <ctime>

namespace quillmere_test {

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Adds user and system time, with whole seconds and microseconds summed separately.
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  // Uses the clock of the thread's native handle, so the thread must still be running.
  pthread_getcpuclockid(thread.native_handle(), &clock);
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace quillmere_test
