// What hosting costs, measured from the outside: the host runs as a process of
// its own (bench_host_cost_subject: the video engine, the viewer's input and
// the LAN listener on an Xvfb of 1920×1080) and its CPU time is read from
// /proc/<pid>/stat beside the X server's. Every figure is taken for each build
// under test and for no host at all, the runs interleaved round by round, so
// that a change in the load of a shared machine weighs on all of them alike.
//
// Builds: "after" is the subject built beside this benchmark; "before" is the
// subject of another build, given as QM_HOST_COST_BEFORE (the path of its
// bench_host_cost_subject), for instance the parent commit's. Rounds:
// QM_HOST_COST_ROUNDS (3); seconds measured per run: QM_HOST_COST_SECONDS (10).
//
// Scenarios (counters are medians over the rounds; each round is also printed):
// - BM_NoViewer/static and /busy: hosting with nobody connected on a screen
//   that does not change, and on one repainted at 60 Hz: cores of the host
//   and of the X server ("none": the X server without a host).
// - BM_Viewer/static and /busy: an aiortc viewer connected (bench/host_cost/
//   viewer.py): cores, the session's capture→send p50, and the time from the
//   viewer's connection (its connection state "connected") to its first
//   decoded picture.
// - BM_InputToFrame: a window that repaints on every key press is the only
//   thing that changes; the viewer sends 100 key presses, one every 150 ms,
//   each stamped with the viewer's clock, and the time to the arrival of the
//   last packet of the first frame that carries the press's latency mark is
//   taken at the viewer. "host" is the mark's own delay (the input applied →
//   the frame sent), "dispatch" the viewer's hand-over of the press to its
//   data channel; the rest is the way to the host and the frame's way back.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../../../quillmere-capture/tests/x11_painter.hpp"
#include "quillmere_base/hex.hpp"
#include "quillmere_network/lan_auth.hpp"
#include "quillmere_network/wire.hpp"
#include "quillmere_protocol/latency.hpp"
#include "quillmere_test/ports.hpp"
#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"
#include "viewer_link.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillmere_capture::testing::X11Painter;
using quillmere_network::lan_auth::SessionKey;
namespace proto = quillmere_protocol;

constexpr std::uint16_t kWidth = 1920, kHeight = 1080;
constexpr auto kSettle = 3s;  // after a host starts or a viewer connects, before measuring
constexpr int kInputs = 100;
constexpr auto kInputGap = 150ms;

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

std::uint64_t monotonic_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// User and system time of a process, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Build {
  std::string label;
  std::string subject;  // empty: no host
};

// The builds under test, and "none" (no host), in the order of a round.
std::vector<Build> runs_of_round(int round) {
  std::vector<Build> runs;
  if (const char* before = std::getenv("QM_HOST_COST_BEFORE"); before && *before) runs.push_back({"before", before});
  runs.push_back({"after", QM_HOST_COST_SUBJECT});
  runs.push_back({"none", ""});
  std::rotate(runs.begin(), runs.begin() + round % static_cast<int>(runs.size()), runs.end());
  return runs;
}

// One run of the host process on the benchmark's display.
class Host {
 public:
  Host(const std::string& subject, const std::string& display) {
    port_ = quillmere_test::free_port();
    quillmere_test::ProcessOptions options;
    options.env = {{"DISPLAY", display},
                   {"HOME", home_.path().string()},
                   {"STUN_URLS", ""},
                   {"QUILLMERE_VIRTUAL_DISPLAY", "0"},
                   {"QUILLMERE_PORT_MAPPING", "0"},
                   {"PULSE_SERVER", "unix:" + (home_.path() / "no-pulse").string()}};
    options.log = home_.path() / "output.log";
    options.pipe_fd = 3;
    process_ =
        std::make_unique<quillmere_test::Process>(std::vector<std::string>{subject, std::to_string(port_)}, options);
    auto line = process_->read_pipe_line(30s);
    auto key = line ? SessionKey::from_hex(*line) : std::unexpected(std::string("no key"));
    if (!key) throw std::runtime_error("the host did not start: " + key.error());
    key_ = *key;
    const bool listening =
        quillmere_test::wait_until([&] { return log().find("signaling host listening on") != std::string::npos; }, 30s);
    if (!listening) throw std::runtime_error("the host does not listen");
  }

  pid_t pid() const { return process_->pid(); }
  std::uint16_t port() const { return port_; }
  const SessionKey& key() const { return *key_; }
  std::string log() const {
    std::ifstream in(home_.path() / "host.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The capture→send p50 of the last statistics line logged after `offset` bytes of the log.
  std::optional<double> capture_to_send_p50(std::size_t offset) const {
    const std::string text = log();
    std::optional<double> p50;
    for (auto at = text.find("capture→send p50 ", offset); at != std::string::npos;
         at = text.find("capture→send p50 ", at + 1)) {
      p50 = std::strtod(text.c_str() + at + std::string("capture→send p50 ").size(), nullptr);
    }
    return p50;
  }

 private:
  quillmere_test::TempDir home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<quillmere_test::Process> process_;
  std::optional<SessionKey> key_;
};

// CPU cores of the host (when there is one) and of the X server over `seconds`,
// while `during` is called over and over (the viewer's signalling and reports).
struct Usage {
  double host_cores = 0;
  double x_cores = 0;
};
Usage measure(std::optional<pid_t> host, pid_t x_server, std::chrono::seconds span,
              const std::function<void()>& during) {
  const double host0 = host ? cpu_seconds(*host) : 0;
  const double x0 = cpu_seconds(x_server);
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < span) during();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {host ? (cpu_seconds(*host) - host0) / wall : 0, (cpu_seconds(x_server) - x0) / wall};
}

void idle() { std::this_thread::sleep_for(20ms); }

// What the user's applications show.
class Screen {
 public:
  enum class Kind { Static, Busy };
  Screen(Kind kind, const std::string& display) {
    // A desktop of a few windows; on a busy screen one of them covers it all
    // and is repainted with a moving pattern 60 times a second.
    for (int i = 0; i < 6; ++i) {
      windows_.push_back(std::make_unique<X11Painter>(display, static_cast<std::int16_t>(100 + i * 120),
                                                      static_cast<std::int16_t>(80 + i * 70), 900, 600));
      windows_.back()->moving_pattern(i * 7);
      windows_.back()->sync();
    }
    if (kind == Kind::Busy) {
      busy_ = std::make_unique<quillmere_capture::testing::MovingPicture>(display, 0, 0, kWidth, kHeight);
    }
  }

 private:
  std::vector<std::unique_ptr<X11Painter>> windows_;
  std::unique_ptr<quillmere_capture::testing::MovingPicture> busy_;
};

// A window with the keyboard focus that paints itself anew on every key press.
class TypingWindow {
 public:
  explicit TypingWindow(const std::string& display) : window_(display, 760, 390, 400, 300) {
    xcb_connection_t* c = window_.connection();
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
    xcb_change_window_attributes(c, window_.window(), XCB_CW_EVENT_MASK, &mask);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window_.window(), XCB_CURRENT_TIME);
    window_.fill(0, 0, 400, 300, 0x304050);
    window_.sync();
    thread_ = std::thread([this] { run(); });
  }
  ~TypingWindow() {
    running_ = false;
    thread_.join();
  }
  int presses() const { return presses_; }

 private:
  void run() {
    xcb_connection_t* c = window_.connection();
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (running_) {
      poll(&fd, 1, 50);
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
          ++presses_;
          window_.fill(0, 0, 400, 300, presses_ % 2 ? 0xe0c030 : 0x3050e0);
          xcb_flush(c);
        }
        std::free(event);
      }
    }
  }

  X11Painter window_;
  std::atomic<bool> running_{true};
  std::atomic<int> presses_{0};
  std::thread thread_;
};

// A connected viewer: the LAN handshake, then its connection and first picture timed.
class Viewer {
 public:
  explicit Viewer(const Host& host) : link_(std::filesystem::path(QM_HOST_COST_VIEWER)) {
    if (auto error = link_.connect_lan(host.port(), host.key()); !error.empty()) {
      throw std::runtime_error("viewer: " + error);
    }
    std::optional<nlohmann::json> connected, decoded;
    link_.pump_until(
        [&] {
          if (!connected) {
            connected = link_.viewer().wait_for("state", 1ms,
                                                [](const nlohmann::json& r) { return r["state"] == "connected"; });
          }
          if (!decoded) decoded = link_.viewer().wait_for("first-decoded", 1ms);
          return connected && decoded;
        },
        60s);
    if (!connected || !decoded) throw std::runtime_error("the viewer saw no picture: " + link_.viewer().log_tail());
    first_picture_ms_ = (decoded->value("t_us", 0.0) - connected->value("t_us", 0.0)) / 1000.0;
  }

  double first_picture_ms() const { return first_picture_ms_; }
  void pump() { link_.pump(); }
  media_session_test::ViewerLink& link() { return link_; }

 private:
  media_session_test::ViewerLink link_;
  double first_picture_ms_ = 0;
};

struct Figures {
  std::map<std::string, std::vector<double>> values;  // "after host" → one value per round
  void add(const std::string& name, double value) { values[name].push_back(value); }
  void report(benchmark::State& state) const {
    for (const auto& [name, v] : values) state.counters[name] = median(v);
  }
};

void print_run(int round, const std::string& label, const std::string& text) {
  std::printf("  round %d %-6s %s\n", round + 1, label.c_str(), text.c_str());
  std::fflush(stdout);
}

void BM_NoViewer(benchmark::State& state, Screen::Kind kind) {
  const auto span = std::chrono::seconds(env_int("QM_HOST_COST_SECONDS", 10));
  Figures figures;
  for (auto _ : state) {
    std::printf("no viewer, %s screen: load %s\n", kind == Screen::Kind::Static ? "static" : "busy",
                load_average().c_str());
    quillmere_test::XvfbServer xvfb(kWidth, kHeight);
    Screen screen(kind, xvfb.display());
    std::this_thread::sleep_for(1s);
    for (int round = 0; round < env_int("QM_HOST_COST_ROUNDS", 3); ++round) {
      for (const Build& run : runs_of_round(round)) {
        std::optional<Host> host;
        if (!run.subject.empty()) host.emplace(run.subject, xvfb.display());
        std::this_thread::sleep_for(kSettle);
        const Usage usage = measure(host ? std::optional(host->pid()) : std::nullopt, xvfb.pid(), span, idle);
        if (host) figures.add(run.label + " host", usage.host_cores);
        figures.add(run.label + " X", usage.x_cores);
        print_run(round, run.label,
                  fmt::format("host {:.4f} cores, X server {:.4f} cores", usage.host_cores, usage.x_cores));
      }
    }
  }
  figures.report(state);
}
BENCHMARK_CAPTURE(BM_NoViewer, static, Screen::Kind::Static)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_NoViewer, busy, Screen::Kind::Busy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Viewer(benchmark::State& state, Screen::Kind kind) {
  const auto span = std::chrono::seconds(env_int("QM_HOST_COST_SECONDS", 10));
  Figures figures;
  for (auto _ : state) {
    std::printf("a viewer, %s screen: load %s\n", kind == Screen::Kind::Static ? "static" : "busy",
                load_average().c_str());
    quillmere_test::XvfbServer xvfb(kWidth, kHeight);
    Screen screen(kind, xvfb.display());
    std::this_thread::sleep_for(1s);
    for (int round = 0; round < env_int("QM_HOST_COST_ROUNDS", 3); ++round) {
      for (const Build& run : runs_of_round(round)) {
        if (run.subject.empty()) {
          const Usage usage = measure(std::nullopt, xvfb.pid(), span, idle);
          figures.add("none X", usage.x_cores);
          print_run(round, run.label, fmt::format("X server {:.4f} cores", usage.x_cores));
          continue;
        }
        Host host(run.subject, xvfb.display());
        std::this_thread::sleep_for(kSettle);
        Viewer viewer(host);
        const auto settled = Clock::now() + kSettle;
        while (Clock::now() < settled) viewer.pump();
        const std::size_t log_offset = host.log().size();
        const Usage usage = measure(host.pid(), xvfb.pid(), span, [&] { viewer.pump(); });
        // The session logs its statistics every 10 s of streaming.
        std::optional<double> p50;
        if (kind == Screen::Kind::Busy) {
          viewer.link().pump_until([&] { return (p50 = host.capture_to_send_p50(log_offset)).has_value(); }, 15s);
        }
        figures.add(run.label + " host", usage.host_cores);
        figures.add(run.label + " X", usage.x_cores);
        figures.add(run.label + " first pic ms", viewer.first_picture_ms());
        if (p50) figures.add(run.label + " c→s p50 ms", *p50);
        print_run(round, run.label,
                  fmt::format("host {:.4f} cores, X server {:.4f} cores, first picture {:.1f} ms after connect{}",
                              usage.host_cores, usage.x_cores, viewer.first_picture_ms(),
                              p50 ? fmt::format(", capture→send p50 {:.1f} ms", *p50) : ""));
      }
    }
  }
  figures.report(state);
}
BENCHMARK_CAPTURE(BM_Viewer, static, Screen::Kind::Static)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Viewer, busy, Screen::Kind::Busy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_InputToFrame(benchmark::State& state) {
  Figures figures;
  for (auto _ : state) {
    std::printf("input to frame, a screen that changes only with the input: load %s\n", load_average().c_str());
    quillmere_test::XvfbServer xvfb(kWidth, kHeight);
    Screen screen(Screen::Kind::Static, xvfb.display());
    TypingWindow typing(xvfb.display());
    for (int round = 0; round < env_int("QM_HOST_COST_ROUNDS", 3); ++round) {
      for (const Build& run : runs_of_round(round)) {
        if (run.subject.empty()) continue;
        Host host(run.subject, xvfb.display());
        Viewer viewer(host);
        const auto settled = Clock::now() + kSettle;
        while (Clock::now() < settled) viewer.pump();

        std::map<std::uint64_t, std::uint64_t> arrived;  // the press's stamp → its frame's arrival
        std::map<std::uint64_t, std::uint32_t> host_delay;
        std::map<std::uint64_t, std::uint64_t> dispatched;
        std::vector<std::uint64_t> stamps;
        auto& peer = viewer.link().viewer();
        auto take_reports = [&] {
          while (auto mark = peer.wait_for("mark", 1ms)) {
            const auto unit = media_session_test::from_hex((*mark)["sei"].get<std::string>());
            const auto found = proto::latency::find_latency_sei(unit);
            if (found && !arrived.contains(found->viewer_us)) {
              arrived[found->viewer_us] = (*mark)["t_us"].get<std::uint64_t>();
              host_delay[found->viewer_us] = found->host_delay_us;
            }
          }
          while (auto sent = peer.wait_for("sent", 1ms)) {
            if (!stamps.empty() && !dispatched.contains(stamps.back())) {
              dispatched[stamps.back()] = (*sent)["t_us"].get<std::uint64_t>();
            }
          }
        };
        auto send_key = [&](proto::input::KeyDirection direction, std::uint64_t stamp) {
          proto::input::ScanCodeEvent key;
          key.scan_code = 0x1e;  // A
          key.direction = direction;
          key.timestamp_us = stamp;  // 0: no latency mark
          auto frame = quillmere_network::wire::encode_input_event(key);
          peer.send({{"type", "send"},
                     {"label", "ctrl"},
                     {"data", quillmere_base::hex::lower(*frame)},
                     {"report", stamp != 0}});
        };
        for (int i = 0; i < kInputs; ++i) {
          const auto next = Clock::now() + kInputGap;
          stamps.push_back(monotonic_us());
          send_key(proto::input::KeyDirection::Press, stamps.back());
          const auto release = Clock::now() + kInputGap / 2;
          while (Clock::now() < release) {
            viewer.pump();
            take_reports();
          }
          send_key(proto::input::KeyDirection::Release, 0);
          while (Clock::now() < next) {
            viewer.pump();
            take_reports();
          }
        }
        const auto tail = Clock::now() + 1s;
        while (Clock::now() < tail) {
          viewer.pump();
          take_reports();
        }
        std::vector<double> total, host_ms, dispatch_ms;
        int missed = 0;
        for (std::uint64_t stamp : stamps) {
          if (!arrived.contains(stamp)) {
            ++missed;
            continue;
          }
          total.push_back(static_cast<double>(arrived[stamp] - stamp) / 1000.0);
          host_ms.push_back(host_delay[stamp] / 1000.0);
          if (dispatched.contains(stamp))
            dispatch_ms.push_back(static_cast<double>(dispatched[stamp] - stamp) / 1000.0);
        }
        figures.add(run.label + " p50 ms", percentile(total, 0.5));
        figures.add(run.label + " p95 ms", percentile(total, 0.95));
        figures.add(run.label + " host p50 ms", percentile(host_ms, 0.5));
        figures.add(run.label + " missed", missed);
        print_run(round, run.label,
                  fmt::format("input→frame p50 {:.1f} ms p95 {:.1f} ms; of it host (applied→sent) p50 {:.1f} ms "
                              "p95 {:.1f} ms, viewer dispatch p50 {:.1f} ms; {} of {} inputs without a marked frame",
                              percentile(total, 0.5), percentile(total, 0.95), percentile(host_ms, 0.5),
                              percentile(host_ms, 0.95), percentile(dispatch_ms, 0.5), missed, kInputs));
      }
    }
    if (typing.presses() == 0) state.SkipWithError("the typing window saw no key press");
  }
  figures.report(state);
}
BENCHMARK(BM_InputToFrame)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
