#pragma once
// Wakes the capture thread from other threads: an eventfd that the thread's
// wait polls beside the X connection and reads empty (a stop, a viewer who
// starts or stops watching).
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quillmere_capture::pipeline {

class Wakeup {
 public:
  Wakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wakeup() {
    if (fd_ >= 0) close(fd_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify() const {
    const std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace quillmere_capture::pipeline
