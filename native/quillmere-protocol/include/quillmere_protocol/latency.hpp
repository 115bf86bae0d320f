#pragma once
// The latency clock: the host notes when it applied the viewer's last input,
// stamps captured frames with that mark, and carries it to the viewer inside
// the H.264 stream as an SEI unit ("user data unregistered"), so the viewer can
// measure input-to-photon delay.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quillmere_protocol::latency {

// Microseconds on a process-wide monotonic clock whose origin is the first call.
std::uint64_t now_us();

// Records that an input is about to be applied. Until its note_input, a frame
// grabbed may show the input without carrying its mark: the capture waits for
// the note (see input_being_applied).
void begin_input();

// Records that an input with this viewer timestamp was applied now (0: the
// input carries no mark) and tells the listeners of on_input_noted.
void note_input(std::uint64_t viewer_us);

// Whether an input began (begin_input) no more than `max_age_us` before `now`
// and has not been noted yet.
bool input_being_applied(std::uint64_t max_age_us, std::uint64_t now = now_us());

// Calls `listener` on the applying thread after every note_input of an input
// with a mark, for as long as the returned handle lives; it must be quick
// (the capture thread's wake-up).
[[nodiscard]] std::shared_ptr<void> on_input_noted(std::function<void()> listener);

struct InputMark {
  std::uint64_t viewer_us;   // the viewer's timestamp of the input
  std::uint64_t applied_us;  // now_us() when it was applied
  bool operator==(const InputMark&) const = default;
};

// The last input, if one was applied no more than `max_age_us` before `now`
// (a now_us() reading; tests pass their own).
std::optional<InputMark> recent_input_mark(std::uint64_t max_age_us, std::uint64_t now = now_us());

struct LatencyMark {
  std::uint64_t viewer_us = 0;
  std::uint32_t host_delay_us = 0;  // applying the input → sending the frame
  bool operator==(const LatencyMark&) const = default;
};

// The SEI NAL unit carrying the mark, start code included, with emulation prevention.
std::vector<std::uint8_t> latency_sei_nal(const LatencyMark& mark);

// Splices `bytes` into an Annex-B access unit right before its first slice's
// start code (after parameter sets and other leading units); appends when
// there is no slice.
void insert_before_first_slice(std::vector<std::uint8_t>& access_unit, std::span<const std::uint8_t> bytes);

// (median, 95th percentile) in milliseconds; reorders the samples.
std::pair<double, double> percentiles_ms(std::vector<std::uint64_t>& samples_us);

// The viewer's side: the mark of the first latency SEI before the first slice.
std::optional<LatencyMark> find_latency_sei(std::span<const std::uint8_t> access_unit);

}  // namespace quillmere_protocol::latency
