// The media session while the viewer works: does anything the host does for
// the viewer stall its video, and how long does the viewer's input take to
// show? The real engine under Xvfb at 1920×1080 and 60 fps with a picture that
// changes every frame (X11 capture, x264, the streaming loop, the pacer chain,
// SRTP), serving a real viewer (aiortc, timing the arrival of every frame's
// last packet and reading the latency marks the frames carry; it does not
// decode, so its own work weighs little on what it measures).
//
// Phases, each reporting the gaps between frames at the viewer (p50, p99, max):
//   idle       10 s with nothing sent;
//   burst      within about a second, 300 Korean syllables as InsertText, 20
//              input-source commands and 200 key events; until the frame that
//              carries the mark of an input sent after them;
//   clipboard  the host clipboard changing every 100 ms (another client takes
//              CLIPBOARD with new text), while 100 latency probes run;
//   repaint    the same burst into a focused window as large as the screen
//              that repaints all of itself on every key press it receives
//              (a 400×240 window above it changes every 16 ms, so that the
//              screen still changes between keys); beside the gaps, another X
//              client's round trip to the server through that burst (p50,
//              p99, max), which shows whether a request of the host holds the
//              server while the whole screen changes.
// Latency: a pointer move on "ctrl", one every 150 ms, from the viewer sending
// it to the arrival of the last packet of the first frame that carries its
// mark (p50, p95 over 100 inputs), alone and during the clipboard phase, with
// the mark's own host delay (the input applied on the host → the frame sent)
// and the session's capture→send figures, which split where the time goes.
//
// Uses IBus for the input-source commands when ibus-daemon is installed (a
// private D-Bus of its own), else the keyboard's XKB groups.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../../quillmere-capture/tests/x11_painter.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_input/clipboard.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_network/media.hpp"
#include "quillmere_network/media_spawn.hpp"
#include "quillmere_protocol/latency.hpp"
#include "quillmere_test/ports.hpp"
#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"
#include "viewer_link.hpp"
// Last: Xlib's macros (None, CursorShape, Bool …) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
namespace hv = quillmere_network::host_video;
namespace media = quillmere_network::media;
namespace lan_auth = quillmere_network::lan_auth;
namespace proto = quillmere_protocol;
using nlohmann::json;

constexpr std::uint16_t kWidth = 1920, kHeight = 1080;
constexpr auto kIdle = 10s;
constexpr int kProbes = 100;
constexpr auto kProbeEvery = 150ms;
constexpr auto kClipboardEvery = 100ms;
constexpr auto kClipboardGaps = 5s;

std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ms(double us) { return us / 1000.0; }

// The value below which `share` of the samples lie (nearest rank); 0 for none.
double percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(rank, samples.size() - 1)];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Another application on the host copying new text every 100 ms: it owns
// CLIPBOARD from a connection and a thread of its own and answers TARGETS and
// UTF8_STRING requests.
class ChangingClipboard {
 public:
  explicit ChangingClipboard(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) throw std::runtime_error("cannot open " + display);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~ChangingClipboard() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
  }
  int changes() const { return changes_; }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      if (std::chrono::steady_clock::now() >= next) {
        text_ = "copied on the host #" + std::to_string(++changes_);
        XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
        XFlush(d_);
        next += kClipboardEvery;
      }
      while (XPending(d_) > 0) {
        XEvent event;
        XNextEvent(d_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      pollfd fds[2] = {{stop_, POLLIN, 0}, {ConnectionNumber(d_), POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
      if (fds[0].revents & POLLIN) return;
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    Atom property = request.property;
    if (request.target == targets_) {
      const Atom offered[] = {targets_, utf8_};
      XChangeProperty(d_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
    } else if (request.target == utf8_) {
      XChangeProperty(d_, request.requestor, property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
    } else {
      property = None;
    }
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = property;
    reply.time = request.time;
    XSendEvent(d_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  Display* d_;
  Atom clipboard_, utf8_, targets_;
  Window window_;
  int stop_;
  std::string text_;
  std::atomic<int> changes_{0};
  std::thread thread_;
};

// A focused window as large as the screen that repaints all of itself on
// every key press it receives, as an editor redrawing its whole window per
// key does; from a connection and a thread of its own.
class RepaintOnKey {
 public:
  explicit RepaintOnKey(const std::string& display) : painter_(display, 0, 0, kWidth, kHeight) {
    xcb_connection_t* c = painter_.connection();
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS;
    xcb_change_window_attributes(c, painter_.window(), XCB_CW_EVENT_MASK, &events);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, painter_.window(), XCB_CURRENT_TIME);
    painter_.moving_pattern(0);
    painter_.sync();
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~RepaintOnKey() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
  }
  int repaints() const { return repaints_; }

 private:
  void run() {
    xcb_connection_t* c = painter_.connection();
    for (;;) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS) painter_.moving_pattern(++repaints_);
        std::free(event);
      }
      xcb_flush(c);
      pollfd fds[2] = {{stop_, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
      ::poll(fds, 2, -1);
      if ((fds[0].revents & POLLIN) || xcb_connection_has_error(c)) return;
    }
  }

  quillmere_capture::testing::X11Painter painter_;
  int stop_;
  std::atomic<int> repaints_{0};
  std::thread thread_;
};

// Another X client timing a round trip to the server (GetInputFocus, what
// XSync sends) every 2 ms: a request that holds the server shows here as a
// long round trip, whichever client made it.
class RoundTrips {
 public:
  explicit RoundTrips(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot open " + display);
    thread_ = std::thread([this] {
      while (running_) {
        const std::int64_t sent = steady_us();
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        const std::int64_t answered = steady_us();
        {
          std::lock_guard lock(mutex_);
          samples_.push_back({sent, static_cast<double>(answered - sent)});
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~RoundTrips() {
    running_ = false;
    thread_.join();
    xcb_disconnect(conn_);
  }

  // The round trips sent in [from, to], in µs.
  std::vector<double> between(std::int64_t from, std::int64_t to) const {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const auto& [sent, took] : samples_) {
      if (sent >= from && sent <= to) out.push_back(took);
    }
    return out;
  }

 private:
  xcb_connection_t* conn_;
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int64_t, double>> samples_;
  std::thread thread_;
};

// An IBus daemon on a private session bus, for the input-source commands.
struct Ibus {
  explicit Ibus(const std::string& display) {
    const auto config = home.path() / "config";
    daemon = std::make_unique<quillmere_test::Process>(
        std::vector<std::string>{"ibus-daemon", "--panel=disable", "--replace", "--timeout=60000"},
        quillmere_test::ProcessOptions{.env = {{"HOME", home.path().string()},
                                               {"XDG_CONFIG_HOME", config.string()},
                                               {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                               {"DISPLAY", display},
                                               {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                                       .log = home.path() / "ibus.log"});
    quillmere_test::wait_until(
        [&] {
          std::error_code ec;
          for (const auto& file : std::filesystem::directory_iterator(config / "ibus/bus", ec)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) {
              if (line.starts_with("IBUS_ADDRESS=")) address = line.substr(13);
            }
          }
          return !address.empty();
        },
        30s);
  }
  quillmere_test::TempDir home;
  quillmere_test::DbusSession bus;
  std::unique_ptr<quillmere_test::Process> daemon;
  std::string address;
};

// What the viewer reports about the stream: every frame's arrival and the
// latency mark it carried, and when each stamped input left it.
class Timeline {
 public:
  struct Frame {
    std::int64_t first_us;  // the arrival of its first packet
    std::int64_t last_us;   // and of its last
    std::optional<proto::latency::LatencyMark> mark;
  };

  explicit Timeline(media_session_test::ViewerLink& link) : link_(link) {}

  void run_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) step();
  }
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      step();
    }
    return true;
  }

  // The gaps between consecutive frames whose last packet arrived in [from, to], in µs.
  std::vector<double> gaps(std::int64_t from, std::int64_t to) const {
    std::vector<std::int64_t> times;
    for (const auto& frame : frames_) {
      if (frame.last_us >= from && frame.last_us <= to) times.push_back(frame.last_us);
    }
    std::sort(times.begin(), times.end());
    std::vector<double> out;
    for (std::size_t i = 1; i < times.size(); ++i) out.push_back(static_cast<double>(times[i] - times[i - 1]));
    return out;
  }

  // The first frame carrying the mark of the input stamped `id`.
  const Frame* marked(std::uint64_t id) const {
    for (const auto& frame : frames_) {
      if (frame.mark && frame.mark->viewer_us == id) return &frame;
    }
    return nullptr;
  }
  std::optional<std::int64_t> sent(std::uint64_t id) const {
    auto it = sent_.find(id);
    return it == sent_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  // Reads the viewer's reports for a few milliseconds. (ViewerPeer reads its
  // pipe only in waits of 2 ms or more; shorter ones take what it has read.)
  void step() {
    link_.pump(std::chrono::milliseconds(8));
    auto& viewer = link_.viewer();
    while (auto report = viewer.wait_for("frame", 5ms)) take_frame(*report);
    while (auto report = viewer.wait_for("sent", 0ms)) sent_[(*report)["stamp"].get<std::uint64_t>()] = (*report)["t"];
    // The host's messages on "ctrl" are of no interest here.
    while (viewer.wait_for("message", 0ms)) {
    }
  }

  void take_frame(const json& report) {
    const auto ts = report["ts"].get<std::uint32_t>();
    if (!seen_.insert(ts).second) return;  // a retransmitted last packet
    Frame frame{report["first"].get<std::int64_t>(), report["t"].get<std::int64_t>(), std::nullopt};
    for (const auto& unit : report["sei"]) {
      auto bytes = media_session_test::from_hex(unit.get<std::string>());
      bytes.insert(bytes.begin(), {0, 0, 0, 1});
      if (auto mark = proto::latency::find_latency_sei(bytes)) frame.mark = mark;
    }
    frames_.push_back(frame);
  }

  media_session_test::ViewerLink& link_;
  std::vector<Frame> frames_;
  std::set<std::uint32_t> seen_;
  std::map<std::uint64_t, std::int64_t> sent_;
};

struct GapFigures {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t over_50ms = 0, frames = 0;
};
GapFigures gap_figures(const std::vector<double>& gaps) {
  GapFigures f;
  f.p50 = ms(percentile(gaps, 0.50));
  f.p99 = ms(percentile(gaps, 0.99));
  f.max = gaps.empty() ? 0 : ms(*std::max_element(gaps.begin(), gaps.end()));
  f.over_50ms = static_cast<std::size_t>(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 50'000; }));
  f.frames = gaps.size() + 1;
  return f;
}

struct RoundTripFigures {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t count = 0;
};
RoundTripFigures round_trip_figures(const std::vector<double>& trips) {
  RoundTripFigures f;
  f.p50 = ms(percentile(trips, 0.50));
  f.p99 = ms(percentile(trips, 0.99));
  f.max = trips.empty() ? 0 : ms(*std::max_element(trips.begin(), trips.end()));
  f.count = trips.size();
  return f;
}

struct LatencyFigures {
  double p50 = 0, p95 = 0, host_p50 = 0, host_p95 = 0;
  double span_p50 = 0;  // first packet → last packet of the marked frames
  int measured = 0;
};

// A pointer move on "ctrl" stamped with its own id, sent by the viewer.
std::uint64_t send_probe(media_session_test::ViewerLink& link, int n) {
  const auto id = static_cast<std::uint64_t>(steady_us());
  proto::input::MouseEvent move;
  move.kind = proto::input::MouseKind::Move;
  move.x = static_cast<std::uint16_t>(20'000 + (n % 2) * 20'000);
  move.y = 30'000;
  move.timestamp_us = id;
  link.send_input("ctrl", proto::InputEvent{move}, id);
  return id;
}

LatencyFigures probe_latency(media_session_test::ViewerLink& link, Timeline& timeline) {
  std::vector<std::uint64_t> ids;
  for (int n = 0; n < kProbes; ++n) {
    ids.push_back(send_probe(link, n));
    timeline.run_for(kProbeEvery);
  }
  timeline.run_until([&] { return timeline.marked(ids.back()) != nullptr; }, 10s);
  std::vector<double> total, host, span;
  for (auto id : ids) {
    const auto* frame = timeline.marked(id);
    const auto sent = timeline.sent(id);
    if (!frame || !sent) continue;
    total.push_back(static_cast<double>(frame->last_us - *sent));
    host.push_back(frame->mark->host_delay_us);
    span.push_back(static_cast<double>(frame->last_us - frame->first_us));
  }
  LatencyFigures f;
  f.p50 = ms(percentile(total, 0.50));
  f.p95 = ms(percentile(total, 0.95));
  f.host_p50 = ms(percentile(host, 0.50));
  f.host_p95 = ms(percentile(host, 0.95));
  f.span_p50 = ms(percentile(span, 0.50));
  f.measured = static_cast<int>(total.size());
  return f;
}

// Korean prose of everyday words, one syllable per InsertText.
std::vector<std::string> syllables(int count) {
  const std::string prose =
      "오늘은날씨가정말좋아서친구와함께공원에산책을하러갔습니다점심에는맛있는김치찌개를먹고"
      "저녁에는영화를보면서즐거운시간을보냈어요내일도좋은하루가되기를바랍니다";
  std::vector<std::string> all;
  for (std::size_t i = 0; i + 3 <= prose.size(); i += 3) all.push_back(prose.substr(i, 3));  // 3 UTF-8 bytes each
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(all[static_cast<std::size_t>(i) % all.size()]);
  return out;
}

// 300 syllables, 20 input-source commands and 200 key events, paced over about 1.1 s.
void send_burst(media_session_test::ViewerLink& link, Timeline& timeline) {
  const auto text = syllables(300);
  const std::uint16_t letters[] = {0x1E, 0x30, 0x2E, 0x20, 0x12};  // a b c d e
  std::vector<proto::InputEvent> burst;
  std::size_t next_syllable = 0;
  for (int round = 0; round < 20; ++round) {
    burst.push_back(proto::ime::ImeCommand{
        proto::ime::SwitchTo{round % 2 == 0 ? proto::ime::ImeLayout::Korean : proto::ime::ImeLayout::English}});
    for (int i = 0; i < 15; ++i) burst.push_back(proto::input_event::InsertText{text[next_syllable++]});
    for (int i = 0; i < 5; ++i) {
      for (auto direction : {proto::input::KeyDirection::Press, proto::input::KeyDirection::Release}) {
        proto::input::ScanCodeEvent key;
        key.scan_code = letters[i];
        key.direction = direction;
        key.timestamp_us = static_cast<std::uint64_t>(steady_us());
        burst.push_back(key);
      }
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const auto spacing = std::chrono::microseconds(1'100'000 / static_cast<int>(burst.size()));
  for (std::size_t i = 0; i < burst.size(); ++i) {
    std::this_thread::sleep_until(start + spacing * static_cast<int>(i));
    link.send_input("ctrl", burst[i]);
    if (i % 50 == 0) timeline.run_for(0ms);
  }
}

struct BurstFigures {
  GapFigures gaps;
  std::int64_t begin_us = 0, end_us = 0;
  bool drained = false;
};

// Sends the burst, then a pointer move, and follows the stream until the
// frame carrying that move's mark arrives.
BurstFigures run_burst(media_session_test::ViewerLink& link, Timeline& timeline) {
  BurstFigures f;
  f.begin_us = steady_us();
  send_burst(link, timeline);
  const auto last = send_probe(link, 1);
  f.drained = timeline.run_until([&] { return timeline.marked(last) != nullptr; }, 180s);
  f.end_us = f.drained ? timeline.marked(last)->last_us : steady_us();
  f.gaps = gap_figures(timeline.gaps(f.begin_us, f.end_us));
  return f;
}

// The session's own "streaming …" lines: (capture→send p50, p95) of the last one.
std::pair<double, double> capture_to_send(const quillmere_base::log::Capture& logs) {
  double p50 = 0, p95 = 0;
  for (const auto& record : logs.records()) {
    double a = 0, b = 0;
    if (std::sscanf(record.message.c_str(),
                    "streaming %*f fps, %*f kbps, input %*f ev/s, %*u keyframe requests, capture→send p50 %lf ms p95 "
                    "%lf ms",
                    &a, &b) == 2) {
      p50 = a;
      p95 = b;
    }
  }
  return {p50, p95};
}

void BM_SessionWhileTheViewerWorks(benchmark::State& state) {
  quillmere_base::log::Capture logs;
  quillmere_test::TempDir home;
  quillmere_test::XvfbServer xvfb(kWidth, kHeight);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  setenv("STUN_URLS", "", 1);
  setenv("QUILLMERE_VIRTUAL_DISPLAY", "0", 1);
  setenv("QUILLMERE_PORT_MAPPING", "0", 1);
  setenv("PULSE_SERVER", ("unix:" + (home.path() / "no-pulse").string()).c_str(), 1);
  std::optional<Ibus> ibus;
  if (quillmere_test::have_program("ibus-daemon")) {
    ibus.emplace(xvfb.display());
    if (!ibus->address.empty()) {
      setenv("DBUS_SESSION_BUS_ADDRESS", ibus->bus.address().c_str(), 1);
      setenv("IBUS_ADDRESS", ibus->address.c_str(), 1);
    }
  }
  media::SessionSettings settings;
  settings.local_addresses = {"127.0.0.1"};
  media::set_session_settings(settings);

  quillmere_capture::testing::X11Painter painter(xvfb.display(), 0, 0, kWidth, kHeight);
  std::atomic<bool> painting{true};
  std::atomic<bool> still{false};  // the picture rests: only the pointer changes the screen
  std::thread paint([&] {
    for (int t = 0; painting; ++t) {
      if (!still) {
        painter.moving_pattern(t);
        painter.sync();
      }
      std::this_thread::sleep_for(16ms);
    }
  });
  auto stop_painting = [&] {
    if (painting.exchange(false)) paint.join();
  };

  auto backends = hv::linux_engine_backends();
  backends.pipeline.make_audio_source = nullptr;
  auto engine = hv::HostVideoEngine::start(quillmere_codec::profile::NetworkProfile::Lan, std::move(backends));
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    stop_painting();
    return;
  }
  (*engine)->enable_control_channel(quillmere_network::host::ControlHostConfig::default_loopback().with_clipboard(
      std::make_shared<quillmere_input::SystemClipboard>()));
  const auto key = lan_auth::SessionKey::generate();
  lan_auth::authorize_session_key(key, 1h);
  const std::uint16_t port = quillmere_test::free_port();
  hv::spawn_lan_media(*engine, "127.0.0.1:" + std::to_string(port));
  quillmere_test::wait_until([&] { return logs.contains("signaling host listening on"); }, 20s);

  for (auto _ : state) {
    const std::string load_before = load_average();
    media_session_test::ViewerLink link(quillmere_test::ViewerKind::Aiortc);
    if (!link.connect_lan(port, key).empty() || !link.wait_decoded(30, 60s)) {
      state.SkipWithError("the viewer did not decode the stream");
      break;
    }
    link.viewer().send({{"type", "frame-timing"}});
    Timeline timeline(link);
    timeline.run_for(2s);  // past the start

    std::int64_t begin = steady_us();
    timeline.run_for(kIdle);
    const auto idle = gap_figures(timeline.gaps(begin, steady_us()));

    // Latency on a still screen, where the pointer's move is the change a frame
    // shows, and on one that changes every frame, where the move waits for the
    // next capture.
    still = true;
    timeline.run_for(1s);
    const auto alone = probe_latency(link, timeline);
    const auto alone_path = capture_to_send(logs);
    still = false;
    timeline.run_for(1s);
    const auto moving = probe_latency(link, timeline);
    const auto moving_path = capture_to_send(logs);

    const auto burst = run_burst(link, timeline);
    timeline.run_for(1s);

    LatencyFigures busy;
    GapFigures clipboard;
    int clipboard_changes = 0;
    {
      ChangingClipboard changing(xvfb.display());
      begin = steady_us();
      timeline.run_for(kClipboardGaps);
      clipboard = gap_figures(timeline.gaps(begin, steady_us()));
      still = true;
      timeline.run_for(1s);
      busy = probe_latency(link, timeline);
      still = false;
      clipboard_changes = changing.changes();
    }
    const auto busy_path = capture_to_send(logs);

    // The whole screen repainted on every key, the picture beneath at rest (it is covered).
    BurstFigures repaint;
    RoundTripFigures trips;
    int repaints = 0;
    {
      still = true;
      RepaintOnKey keyed(xvfb.display());
      quillmere_capture::testing::MovingPicture corner(xvfb.display(), 100, 100, 400, 240);
      RoundTrips round_trips(xvfb.display());
      timeline.run_for(1s);
      repaint = run_burst(link, timeline);
      trips = round_trip_figures(round_trips.between(repaint.begin_us, repaint.end_us));
      repaints = keyed.repaints();
      timeline.run_for(1s);
    }
    still = false;
    const std::string load_after = load_average();

    std::printf("\n== media session while the viewer works (1920x1080, 60 fps, aiortc viewer, input sources: %s)\n",
                ibus && !ibus->address.empty() ? "IBus" : "XKB groups");
    std::printf("load average before %s, after %s\n", load_before.c_str(), load_after.c_str());
    std::printf("gaps between frames at the viewer         p50 ms   p99 ms   max ms   >50ms  frames\n");
    auto row = [](const char* name, const GapFigures& g) {
      std::printf("  %-39s %7.1f  %7.1f  %7.1f  %6zu  %6zu\n", name, g.p50, g.p99, g.max, g.over_50ms, g.frames);
    };
    row("idle (10 s)", idle);
    row(burst.drained ? "input burst (until its last input shows)" : "input burst (NOT DRAINED in 180 s)", burst.gaps);
    row("host clipboard every 100 ms (5 s)", clipboard);
    row(repaint.drained ? "burst, full screen repainted on each key" : "repaint burst (NOT DRAINED in 180 s)",
        repaint.gaps);
    std::printf("another X client's round trip during that burst: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu round "
                "trips, %d full-screen repaints)\n",
                trips.p50, trips.p99, trips.max, trips.count, repaints);
    std::printf(
        "input → last packet of its frame          p50 ms   p95 ms   host delay p50/p95   capture→send p50/p95\n");
    auto latency = [](const char* name, const LatencyFigures& l, std::pair<double, double> path) {
      std::printf("  %-39s %7.1f  %7.1f  %8.1f / %-8.1f  %7.1f / %-5.1f   (%d inputs)\n", name, l.p50, l.p95,
                  l.host_p50, l.host_p95, path.first, path.second, l.measured);
    };
    latency("alone, still screen", alone, alone_path);
    latency("alone, picture changing every frame", moving, moving_path);
    latency("host clipboard every 100 ms, still", busy, busy_path);
    std::printf("(%d clipboard changes)\n", clipboard_changes);
    auto breakdown = [](const char* name, const LatencyFigures& l, std::pair<double, double> path) {
      std::printf(
          "where an input's time goes, p50, %s: %.1f ms until a capture takes it; %.1f ms capture→send "
          "(grab, convert, encode, hand-over, the loop's idle poll); %.1f ms from the frame's first packet to "
          "its last (packetiser, pacer, SRTP, socket, the viewer's receiving); %.1f ms for the rest (viewer "
          "→ data channel → input queue → injection, the frame's first packet reaching the viewer)\n",
          name, std::max(0.0, l.host_p50 - path.first), path.first, l.span_p50,
          std::max(0.0, l.p50 - l.host_p50 - l.span_p50));
    };
    breakdown("still screen", alone, alone_path);
    breakdown("picture changing", moving, moving_path);
    std::printf("the burst took %.1f s to apply, %.1f s into the repainting window\n\n",
                static_cast<double>(burst.end_us - burst.begin_us) / 1e6,
                static_cast<double>(repaint.end_us - repaint.begin_us) / 1e6);

    state.counters["idle_gap_max_ms"] = idle.max;
    state.counters["burst_gap_max_ms"] = burst.gaps.max;
    state.counters["clip_gap_max_ms"] = clipboard.max;
    state.counters["repaint_gap_max_ms"] = repaint.gaps.max;
    state.counters["x_round_trip_p99_ms"] = trips.p99;
    state.counters["x_round_trip_max_ms"] = trips.max;
    state.counters["input_p50_ms"] = alone.p50;
    state.counters["input_p95_ms"] = alone.p95;
    state.counters["input_clip_p95_ms"] = busy.p95;
    state.counters["input_moving_p95_ms"] = moving.p95;
  }
  (*engine)->stop_media();
  hv::uninstall_engine();
  stop_painting();
  lan_auth::revoke_session_keys();
}
BENCHMARK(BM_SessionWhileTheViewerWorks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
