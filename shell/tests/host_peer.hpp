#pragma once
// Test support: the executable with its scripted UI (quillmere_host_test_ui)
// under a private home, an Xvfb, a private D-Bus with dbusmock's logind, and
// PAM through pam_wrapper with pam_matrix accepting one password.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"

namespace quillmere_shell::testing {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr char kOwnerPassword[] = "correct horse";

// Runs a program to its end and returns what it printed.
inline std::string run(std::vector<std::string> argv, std::map<std::string, std::string> env,
                       const std::filesystem::path& scratch) {
  static int n = 0;
  const auto out = scratch / ("run-" + std::to_string(++n));
  quillmere_test::ProcessOptions options;
  options.env = std::move(env);
  options.log = out;
  quillmere_test::Process p(std::move(argv), options);
  quillmere_test::wait_until([&] { return !p.running(); }, 20s);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  return text.str();
}

// The session the executable runs in: outlives any one run of it.
struct Session {
  quillmere_test::TempDir home;
  quillmere_test::XvfbServer x{1280, 800, 24, quillmere_test::XvfbServer::Framebuffer::file};
  quillmere_test::DbusSession system_bus;
  std::unique_ptr<quillmere_test::Process> logind;

  Session() {
    std::filesystem::create_directories(home.path() / "run");
    chmod((home.path() / "run").c_str(), 0700);
    std::filesystem::create_directories(home.path() / "pam");
    std::ofstream(home.path() / "pam" / "passdb") << user() << ":" << kOwnerPassword << ":login\n";
    std::ofstream(home.path() / "pam" / "login")
        << "auth required " << QM_PAM_MATRIX << " passdb=" << (home.path() / "pam" / "passdb").string() << "\n"
        << "account required " << QM_PAM_MATRIX << " passdb=" << (home.path() / "pam" / "passdb").string() << "\n";
    quillmere_test::ProcessOptions options;
    options.env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus.address();
    logind = std::make_unique<quillmere_test::Process>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}, options);
    quillmere_test::wait_until([&] { return inhibitors().find("@a(ssssuu)") != std::string::npos ||
                                            inhibitors().find("[(") != std::string::npos; });
    // A display as the user left it: a straight gamma ramp at full brightness.
    xrandr({"--output", "screen", "--gamma", "1:1:1"});
  }

  static std::string user() {
    const char* name = getenv("USER");
    return name ? name : "root";
  }

  std::map<std::string, std::string> env() const {
    const auto h = home.path();
    return {{"DISPLAY", x.display()},
            {"HOME", h.string()},
            {"XDG_CONFIG_HOME", (h / "config").string()},
            {"XDG_STATE_HOME", (h / "state").string()},
            {"XDG_DATA_HOME", (h / "data").string()},
            {"XDG_RUNTIME_DIR", (h / "run").string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", system_bus.address()},
            {"QT_QPA_PLATFORM", "xcb"}};
  }

  std::string xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    return run(std::move(args), env(), home.path());
  }

  // ListInhibitors as gdbus prints it.
  std::string inhibitors() {
    return run({"gdbus", "call", "--address", system_bus.address(), "--dest", "org.freedesktop.login1",
                "--object-path", "/org/freedesktop/login1", "--method",
                "org.freedesktop.login1.Manager.ListInhibitors"},
               env(), home.path());
  }

  // Keys and clicks through XTest.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run(std::move(args), env(), home.path());
  }

  std::filesystem::path settings_file() const { return home.path() / "config" / "quillmere" / "host.conf"; }

  // logind's notice that the system is about to sleep (true) or has woken (false).
  void prepare_for_sleep(bool going) {
    run({"gdbus", "call", "--address", system_bus.address(), "--dest", "org.freedesktop.login1", "--object-path",
         "/org/freedesktop/login1", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
         "org.freedesktop.login1.Manager", "PrepareForSleep", "b", going ? "[<true>]" : "[<false>]"},
        env(), home.path());
  }
};

// One run of the executable with the scripted UI.
class HostPeer {
 public:
  explicit HostPeer(Session& session, std::map<std::string, std::string> extra_env = {}) {
    static int n = 0;
    fifo_ = session.home.path() / ("commands-" + std::to_string(++n));
    mkfifo(fifo_.c_str(), 0600);
    quillmere_test::ProcessOptions options;
    options.env = session.env();
    options.env["QM_TEST_UI_COMMANDS"] = fifo_.string();
    options.env["QM_TEST_UI_REPORTS"] = "3";
    options.env["LD_PRELOAD"] = QM_PAM_WRAPPER;
    options.env["PAM_WRAPPER"] = "1";
    options.env["PAM_WRAPPER_SERVICE_DIR"] = (session.home.path() / "pam").string();
    // The sanitizer runtime refuses RTLD_DEEPBIND; pam_wrapper 1.1.4 reads
    // the switch under uid_wrapper's name.
    options.env["PAM_WRAPPER_DISABLE_DEEPBIND"] = "1";
    options.env["UID_WRAPPER_DISABLE_DEEPBIND"] = "1";
    // pam_wrapper comes before the sanitizer runtime in the preload list.
    const char* asan = getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
    for (auto& [k, v] : extra_env) options.env[k] = v;
    options.pipe_fd = 3;
    log_ = session.home.path() / ("host-" + std::to_string(n) + ".log");
    options.log = log_;
    process_ = std::make_unique<quillmere_test::Process>(std::vector<std::string>{QM_TEST_UI}, options);
    commands_ = open(fifo_.c_str(), O_RDWR);  // never blocks, even if the host died early
    if (!next_matching([](const json& j) { return j.contains("ready"); }, 60s)) {
      throw std::runtime_error("the host did not start: " + log());
    }
  }
  ~HostPeer() {
    if (commands_ >= 0) close(commands_);
  }

  // Calls a channel from the UI's side and returns the answer line.
  json call(const std::string& channel, const std::string& method, json args = nullptr) {
    const int id = ++next_id_;
    const std::string line = json{{"id", id}, {"channel", channel}, {"method", method}, {"args", args}}.dump() + "\n";
    if (write(commands_, line.data(), line.size()) < 0) throw std::runtime_error("command pipe");
    auto answer = next_matching([&](const json& j) { return j.value("id", 0) == id; }, 30s);
    if (!answer) throw std::runtime_error("no answer to " + method + ": " + log());
    return *answer;
  }

  // Waits for a call the executable made to the UI.
  bool wait_for_call(const std::string& method, std::chrono::milliseconds limit = 30s) {
    return next_matching([&](const json& j) { return j.value("method", "") == method && j.contains("call"); }, limit)
        .has_value();
  }

  std::string log() const {
    std::stringstream text;
    text << std::ifstream(log_).rdbuf();
    return text.str();
  }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  quillmere_test::Process& process() { return *process_; }

 private:
  std::optional<json> next_matching(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds limit) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (wanted(*it)) {
        json found = *it;
        seen_.erase(it);
        return found;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = process_->read_pipe_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      json j = json::parse(*line);
      if (wanted(j)) return j;
      seen_.push_back(j);
    }
    return std::nullopt;
  }

  std::filesystem::path fifo_, log_;
  std::unique_ptr<quillmere_test::Process> process_;
  int commands_ = -1;
  int next_id_ = 0;
  std::deque<json> seen_;
};

}  // namespace quillmere_shell::testing
