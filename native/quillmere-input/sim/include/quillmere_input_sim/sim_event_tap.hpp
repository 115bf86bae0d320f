#pragma once
// A keyboard event tap the test drives: post() hands one event to the
// capture's tap thread and returns what the capture decided for it.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "quillmere_input/capture.hpp"

namespace quillmere_input::sim {

class SimEventTap final : public capture::EventTap {
 public:
  explicit SimEventTap(bool installable = true) : installable_(installable) {}

  bool install() override { return installable_; }

  std::optional<capture::TapEvent> next(std::chrono::milliseconds slice) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, slice, [&] { return !events_.empty(); })) return std::nullopt;
    auto event = events_.front();
    events_.pop_front();
    return event;
  }

  void verdict(capture::TapVerdict verdict) override {
    std::lock_guard lock(mutex_);
    verdict_ = verdict;
    changed_.notify_all();
  }

  capture::TapVerdict post(capture::TapEvent event) {
    std::unique_lock lock(mutex_);
    verdict_.reset();
    events_.push_back(event);
    changed_.notify_all();
    changed_.wait(lock, [&] { return verdict_.has_value(); });
    return *verdict_;
  }

 private:
  bool installable_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<capture::TapEvent> events_;
  std::optional<capture::TapVerdict> verdict_;
};

}  // namespace quillmere_input::sim
