/*
 * Marks host-side input timing and carries it through an H.264 stream as a user-data SEI unit, so
 * the viewer can measure input-to-frame latency. The input task calls begin_input when it starts
 * applying an input and note_input when it ends; the capture thread asks input_being_applied and
 * recent_input_mark, and registered listeners are woken on each note that carries a viewer time.
 * latency_sei_nal builds the SEI unit, insert_before_first_slice places it in an access unit, and
 * find_latency_sei reads it back on the viewer side. Times are microseconds on one steady clock
 * that starts at its first use in the process.
 */
#include "quillmere_protocol/latency.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

namespace quillmere_protocol::latency {
namespace {

// Sixteen-byte tag that find_latency_sei compares byte for byte, so SEI units from other sources
// are skipped.
constexpr std::array<std::uint8_t, 16> kIdentifier = {'Q', 'u', 'i', 'l', 'l', 'm', 'e', 'r',
                                                      'e', 'L', 'a', 't', 'e', 'n', 'c', 'y'};
constexpr std::uint8_t kSeiPayloadType = 5;  // user data unregistered
// 16 identifier bytes + 1 version byte + 8 viewer_us bytes + 4 host_delay_us bytes = 29.
constexpr std::uint8_t kPayloadSize = 29;

// Initialised once, on the first call, so now_us counts from the first time any function here
// reads the clock.
std::chrono::steady_clock::time_point origin() {
  static const std::chrono::steady_clock::time_point value = std::chrono::steady_clock::now();
  return value;
}

// Written by the input task, read by the capture thread; a reader may pair the
// viewer time of one input with the applied time of the next, which is harmless.
std::atomic<std::uint64_t> last_input_applied_us{0};
std::atomic<std::uint64_t> last_input_viewer_us{0};
// When the input being applied began, plus one; 0: none is.
std::atomic<std::uint64_t> input_begun_us{0};

// Holds weak references only, so a registration lives as long as the shared_ptr returned by
// on_input_noted.
struct Listeners {
  std::mutex mutex;
  std::vector<std::weak_ptr<std::function<void()>>> entries;
};

Listeners& listeners() {
  static Listeners value;
  return value;
}

// The low five bits of an H.264 NAL header give the unit type; 1 and 5 are coded slices and 6 is
// SEI.
int nal_type(std::uint8_t header) { return header & 0x1F; }
bool is_slice(std::uint8_t header) { return nal_type(header) == 1 || nal_type(header) == 5; }

// Writes the low `bytes` bytes most significant first, for example 0x0A0B0C0D with bytes 4 appends
// 0A 0B 0C 0D.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

std::uint64_t now_us() {
  const auto elapsed = std::chrono::steady_clock::now() - origin();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Stores the time plus one, so a begin at time 0 still differs from the 0 that means no input is
// being applied.
void begin_input() { input_begun_us.store(now_us() + 1, std::memory_order_relaxed); }

// A viewer_us of 0 means the input had no mark: nothing is recorded and no listener runs, but the
// begun flag is still cleared.
void note_input(std::uint64_t viewer_us) {
  if (viewer_us != 0) {
    last_input_applied_us.store(now_us(), std::memory_order_relaxed);
    last_input_viewer_us.store(viewer_us, std::memory_order_relaxed);
  }
  // After the mark: a capture that sees the input done sees its mark too.
  input_begun_us.store(0, std::memory_order_seq_cst);
  if (viewer_us == 0) return;
  Listeners& all = listeners();
  std::lock_guard lock(all.mutex);
  // Drops listeners whose owners have released them before calling the rest; listeners run with
  // the mutex held, so one must not call on_input_noted.
  std::erase_if(all.entries, [](const auto& entry) { return entry.expired(); });
  for (const auto& entry : all.entries) {
    if (auto listener = entry.lock()) (*listener)();
  }
}

// With a begin at 100 and max_age_us 10000, this is true until now reaches 10100; a now before the
// begin counts as applying and avoids an unsigned wrap.
bool input_being_applied(std::uint64_t max_age_us, std::uint64_t now) {
  const std::uint64_t begun_plus_one = input_begun_us.load(std::memory_order_seq_cst);
  if (begun_plus_one == 0) return false;
  const std::uint64_t begun = begun_plus_one - 1;
  return now <= begun || now - begun <= max_age_us;
}

// The returned handle is the only strong owner; resetting it unregisters the listener at the next
// noted input.
std::shared_ptr<void> on_input_noted(std::function<void()> listener) {
  auto held = std::make_shared<std::function<void()>>(std::move(listener));
  Listeners& all = listeners();
  std::lock_guard lock(all.mutex);
  all.entries.push_back(held);
  return held;
}

// An applied time later than now gives age 0; a mark exactly max_age_us old is still returned.
std::optional<InputMark> recent_input_mark(std::uint64_t max_age_us, std::uint64_t now) {
  const std::uint64_t viewer = last_input_viewer_us.load(std::memory_order_relaxed);
  if (viewer == 0) return std::nullopt;
  const std::uint64_t applied = last_input_applied_us.load(std::memory_order_relaxed);
  const std::uint64_t age = now > applied ? now - applied : 0;
  if (age > max_age_us) return std::nullopt;
  return InputMark{viewer, applied};
}

// Builds one complete SEI NAL unit with a four-byte start code and header 0x06, escaping the
// payload so no start code appears inside it.
std::vector<std::uint8_t> latency_sei_nal(const LatencyMark& mark) {
  std::vector<std::uint8_t> rbsp = {kSeiPayloadType, kPayloadSize};
  rbsp.insert(rbsp.end(), kIdentifier.begin(), kIdentifier.end());
  rbsp.push_back(1);  // version
  put_be(rbsp, mark.viewer_us, 8);
  put_be(rbsp, mark.host_delay_us, 4);
  rbsp.push_back(0x80);  // stop bit and alignment

  std::vector<std::uint8_t> nal = {0, 0, 0, 1, 0x06};
  nal.reserve(nal.size() + rbsp.size() + 8);
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    // After two zero bytes any byte of 0 to 3 gets a 03 before it; viewer_us 1 turns 00 00 00 00
    // 00 00 00 01 into 00 00 03 00 00 03 00 00 03 00 01.
    if (zeros == 2 && b <= 3) {
      nal.push_back(3);  // emulation prevention
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return nal;
}

// Inserts the bytes just before the start code of the first slice, or appends them when the unit
// is shorter than four bytes or has no slice.
void insert_before_first_slice(std::vector<std::uint8_t>& au, std::span<const std::uint8_t> bytes) {
  std::size_t point = au.size();
  if (au.size() >= 4) {
    if (au[0] == 0 && au[1] == 0 && au[2] == 1 && is_slice(au[3])) {
      point = 0;
    } else {
      for (std::size_t i = 0; i + 5 <= au.size(); ++i) {
        if (au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1 && is_slice(au[i + 4])) {
          // Includes a fourth leading zero in the start code: for AA 00 00 00 01 65 the point is
          // the first 00, for AA 00 00 01 65 it is after AA.
          point = au[i] == 0 ? i : i + 1;
          break;
        }
      }
    }
  }
  au.insert(au.begin() + static_cast<std::ptrdiff_t>(point), bytes.begin(), bytes.end());
}

// Sorts the samples in place and picks by rounded rank: with ten samples, 0.5 × 9 = 4.5 rounds to
// index 5 and 0.95 × 9 = 8.55 to index 9.
std::pair<double, double> percentiles_ms(std::vector<std::uint64_t>& samples) {
  if (samples.empty()) return {0.0, 0.0};
  std::sort(samples.begin(), samples.end());
  const double last = static_cast<double>(samples.size() - 1);
  auto at = [&](double q) {
    return static_cast<double>(samples[static_cast<std::size_t>(std::round(q * last))]) / 1000.0;
  };
  return {at(0.5), at(0.95)};
}

// Returns the mark from the first matching SEI before the first slice, undoing the escaping that
// latency_sei_nal added.
std::optional<LatencyMark> find_latency_sei(std::span<const std::uint8_t> au) {
  // Start positions of NAL headers (the byte after each 00 00 01).
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  for (std::size_t n = 0; n < starts.size(); ++n) {
    const std::size_t begin = starts[n];
    if (begin >= au.size()) break;
    // A mark after the first slice is not returned, even if a later SEI matches.
    if (is_slice(au[begin])) return std::nullopt;
    if (nal_type(au[begin]) != 6) continue;
    // The unit ends at the next start code (its leading zero bytes are not ours).
    std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : au.size();
    while (end > begin + 1 && end < au.size() && au[end - 1] == 0) --end;
    std::vector<std::uint8_t> rbsp;
    int zeros = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
      // Drops a 03 after two zero bytes, the inverse of the escaping in latency_sei_nal.
      if (zeros == 2 && au[i] == 3) {
        zeros = 0;
        continue;
      }
      rbsp.push_back(au[i]);
      zeros = au[i] == 0 ? zeros + 1 : 0;
    }
    // Requires payload type 5 and size 29 in single bytes, then the identifier and version 1
    // below; anything else moves on to the next unit.
    if (rbsp.size() < 2 + kPayloadSize || rbsp[0] != kSeiPayloadType || rbsp[1] != kPayloadSize) continue;
    const std::uint8_t* payload = rbsp.data() + 2;
    if (std::memcmp(payload, kIdentifier.data(), kIdentifier.size()) != 0 || payload[16] != 1) continue;
    return LatencyMark{get_be(payload + 17, 8), static_cast<std::uint32_t>(get_be(payload + 25, 4))};
  }
  return std::nullopt;
}

}  // namespace quillmere_protocol::latency
