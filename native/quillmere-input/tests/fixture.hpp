/*
 * Shared setup for Injector tests. press and release build ScanCodeEvent values, and InjectorTest
 * wires an Injector to a recording backend, simulated app and input-source feeds, and a
 * SteppingClock. The parts sit in shared_ptr members, so a test can script them and read what was
 * recorded after the Injector holds them. make builds another Injector over the same parts, for
 * instance with a key target pid, and kHostPid is passed as the host's own process.
 */
#pragma once
// An Injector over the recording backend, simulated windows and input sources,
// and a manual clock.
#include <gtest/gtest.h>


#include <quillmere_base/clock.hpp>

#include "quillmere_input/injector.hpp"
#include "quillmere_input_sim/recording_backend.hpp"
#include "quillmere_input_sim/stepping_clock.hpp"

namespace quillmere_input::testing {

inline ScanCodeEvent press(std::uint16_t scan, std::uint8_t modifiers = 0, std::uint64_t at_us = 0) {
  return {.scan_code = scan, .direction = KeyDirection::Press, .modifiers = modifiers, .timestamp_us = at_us};
}
inline ScanCodeEvent release(std::uint16_t scan, std::uint8_t modifiers = 0, std::uint64_t at_us = 0) {
  return {.scan_code = scan, .direction = KeyDirection::Release, .modifiers = modifiers, .timestamp_us = at_us};
}

constexpr std::int32_t kHostPid = 100;

using sim::SteppingClock;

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
    // The explicit length 13 (6 + 1 NUL + 6) keeps the embedded NUL between the two WM_CLASS
    // parts; a string built from a plain char pointer would stop at that NUL.
    apps->set_windows({WindowInfo{300, std::string("vmware\0Vmware", 13)}});
    clock->advance(std::chrono::seconds(1));
  }

  // Declared before events, whose initializer reads it, because members are built in declaration
  // order.
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  std::shared_ptr<sim::RecordingBackend> events = std::make_shared<sim::RecordingBackend>(clock);
  std::shared_ptr<sim::SimAppSource> apps = std::make_shared<sim::SimAppSource>();
  std::shared_ptr<sim::SimInputSources> sources = std::make_shared<sim::SimInputSources>();
  std::unique_ptr<Injector> injector;
};

}  // namespace quillmere_input::testing
