#pragma once
// An Injector over the recording backend, simulated windows and input sources,
// and a manual clock.
#include <gtest/gtest.h>

#include <mutex>

#include <quillmere_base/clock.hpp>

#include "quillmere_input/injector.hpp"
#include "quillmere_input_sim/recording_backend.hpp"

namespace quillmere_input::testing {

inline ScanCodeEvent press(std::uint16_t scan, std::uint8_t modifiers = 0, std::uint64_t at_us = 0) {
  return {.scan_code = scan, .direction = KeyDirection::Press, .modifiers = modifiers, .timestamp_us = at_us};
}
inline ScanCodeEvent release(std::uint16_t scan, std::uint8_t modifiers = 0, std::uint64_t at_us = 0) {
  return {.scan_code = scan, .direction = KeyDirection::Release, .modifiers = modifiers, .timestamp_us = at_us};
}

constexpr std::int32_t kHostPid = 100;

// A manual clock whose sleeps move it to their deadline at once, so code that
// paces itself runs without waiting and the times it chose can be read back.
class SteppingClock final : public quillmere_base::Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  bool sleep_until(TimePoint deadline, std::stop_token = {}) override {
    std::lock_guard lock(mutex_);
    if (deadline > now_) step(deadline - now_);
    return true;
  }
  void advance(Duration duration) {
    std::lock_guard lock(mutex_);
    step(duration);
  }

 private:
  void step(Duration duration) {
    now_ += duration;
    wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
  }
  mutable std::mutex mutex_;
  TimePoint now_{std::chrono::hours(1000)};
  WallTime wall_{std::chrono::seconds(1'800'000'000)};
};

class InjectorTest : public ::testing::Test {
 protected:
  InjectorTest() { injector = make(std::nullopt); }

  std::unique_ptr<Injector> make(std::optional<std::int32_t> key_target) {
    return std::make_unique<Injector>(InjectorParts{.events = events,
                                                    .apps = apps,
                                                    .input_sources = sources,
                                                    .clock = clock,
                                                    .key_target_pid = key_target,
                                                    .own_pid = kHostPid});
  }

  // Puts a virtual machine (known by its WM_CLASS) in front; the clock moves
  // past the frontmost cache so the next lookup sees it.
  void front_virtual_machine() {
    apps->set_process(300, ProcessInfo{"/usr/lib/vmware/bin/vmware-vmx", 1});
    apps->set_windows({WindowInfo{300, std::string("vmware\0Vmware", 13)}});
    clock->advance(std::chrono::seconds(1));
  }

  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  std::shared_ptr<sim::RecordingBackend> events = std::make_shared<sim::RecordingBackend>(clock);
  std::shared_ptr<sim::SimAppSource> apps = std::make_shared<sim::SimAppSource>();
  std::shared_ptr<sim::SimInputSources> sources = std::make_shared<sim::SimInputSources>();
  std::unique_ptr<Injector> injector;
};

}  // namespace quillmere_input::testing
