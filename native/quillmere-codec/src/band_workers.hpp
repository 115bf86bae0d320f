#pragma once
// A few threads that run the parts of one job side by side, the calling
// thread taking part. Made for per-frame work on a picture cut into bands:
// the threads stay up between frames, and a part no worker has picked up yet
// is run by the caller, so a busy machine that is slow to wake a worker never
// costs more than doing the job alone.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere_codec {

class BandWorkers {
 public:
  // `threads` counts the caller: threads - 1 workers are started (none for 0 or 1).
  explicit BandWorkers(unsigned threads);
  ~BandWorkers();
  BandWorkers(const BandWorkers&) = delete;
  BandWorkers& operator=(const BandWorkers&) = delete;

  // The threads a job runs on at most, the caller included.
  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Calls part(i) once for every i below `parts`, each on one of the threads,
  // and returns when all have returned. One job at a time.
  void run(unsigned parts, const std::function<void(unsigned)>& part);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  const std::function<void(unsigned)>* job_ = nullptr;
  unsigned parts_ = 0;     // of the running job; 0 between jobs
  unsigned next_part_ = 0;
  unsigned finished_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quillmere_codec
