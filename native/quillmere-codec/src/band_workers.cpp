#include "band_workers.hpp"

#include "quillmere_base/thread_name.hpp"

namespace quillmere_codec {

BandWorkers::BandWorkers(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

BandWorkers::~BandWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void BandWorkers::run(unsigned parts, const std::function<void(unsigned)>& part) {
  if (parts == 0) return;
  std::unique_lock lock(mutex_);
  job_ = &part;
  parts_ = parts;
  next_part_ = 0;
  finished_ = 0;
  if (parts > 1) work_ready_.notify_all();
  // Parts are claimed under the lock, so a worker that wakes after the job
  // ended finds nothing to claim and never sees a job that has gone.
  while (next_part_ < parts_) {
    const unsigned claimed = next_part_++;
    lock.unlock();
    part(claimed);
    lock.lock();
    ++finished_;
  }
  job_done_.wait(lock, [this] { return finished_ == parts_; });
  job_ = nullptr;
  parts_ = 0;
  next_part_ = 0;
}

void BandWorkers::work() {
  quillmere_base::set_thread_name("quillmere-bands");
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || next_part_ < parts_; });
    if (stopping_) return;
    const unsigned claimed = next_part_++;
    const auto* job = job_;
    lock.unlock();
    (*job)(claimed);
    lock.lock();
    if (++finished_ == parts_) job_done_.notify_one();
  }
}

}  // namespace quillmere_codec
