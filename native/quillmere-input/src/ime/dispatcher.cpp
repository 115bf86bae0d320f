// A thread that owns the input sources, as a main queue does on a Mac.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <quillmere_base/thread_name.hpp>

#include "quillmere_input/ime_switch.hpp"

namespace quillmere_input::ime {

namespace {

// Runs jobs one at a time, in the order queued, on its own thread.
class SerialDispatcher final : public Dispatcher {
 public:
  // thread_ is the last member, so the mutex, queue and flag exist before run starts.
  SerialDispatcher() : thread_([this] { run(); }) {}
  ~SerialDispatcher() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  bool on_dispatch_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }

  // Blocks until the job has run. That is why the job and the promise can be captured by
  // reference. Calling this from the dispatch thread would wait on a job queued behind itself;
  // on_dispatch_thread lets callers check.
  void run_sync(const std::function<void()>& job) override {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&] {
        job();
        done.set_value();
      });
    }
    wake_.notify_all();
    finished.wait();
  }

 private:
  // Returns only when the queue is empty, so jobs queued before stop still run. Each job runs
  // unlocked so run_sync can queue more.
  void run() {
    quillmere_base::set_thread_name("quillmere-ime");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Dispatcher> make_serial_dispatcher() { return std::make_shared<SerialDispatcher>(); }

}  // namespace quillmere_input::ime
