/*
 * Builds a private desktop for the end-to-end test and lets the test query it. The constructor
 * launches each service through start(), which keeps every Process in services_ in launch order,
 * with env() and a log file in the private home. It then blocks until logind, the keyring and
 * PulseAudio answer, and throws if one does not. run() is the one way queries reach the desktop:
 * it runs a program with the same environment and returns what it logged. windows, speakers_muted,
 * default_sink, inhibitors, gamma and brightness each parse run's output. The destructor stops the
 * services newest first.
 */
#include "host_desktop.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere_e2e {

using namespace std::chrono_literals;

// unshare fails without the needed privilege. The new namespace's loopback starts down, so its
// flags are read, IFF_UP is added, and the flags are written back.
bool enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  // request is zero-initialised and at most IFNAMSIZ-1 bytes are copied, so the name stays
  // NUL-terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  // The && short-circuits: the flags are written only if reading them succeeded.
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

HostDesktop::HostDesktop() {
  const auto h = home_.path();
  // permissions() replaces the mode by default, so owner_all leaves the runtime dir at 0700, the
  // mode XDG_RUNTIME_DIR requires.
  std::filesystem::create_directories(h / "run");
  std::filesystem::permissions(h / "run", std::filesystem::perms::owner_all);

  start({"openbox"}, "openbox.log");
  start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "120"}, "trayer.log");
  start({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}, "logind.log");
  std::ofstream(h / "keyring-password") << "quillmere-e2e";
  // sh redirects the password file into the daemon's stdin, which is where --unlock reads the
  // password.
  start({"sh", "-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets < " +
                         (h / "keyring-password").string()},
        "keyring.log");
  // start() copies env() at launch time. openbox, trayer, dbusmock and the keyring therefore got
  // an empty PULSE_SERVER, while pulseaudio and every later program get this socket.
  pulse_server_ = "unix:" + (h / "pulse").string();
  // The script serves an anonymous unix socket, makes a 48 kHz null sink named "speakers", and
  // sets it as the default. default_sink() is checked against that name below.
  std::ofstream(h / "default.pa")
      << "load-module module-native-protocol-unix socket=" << (h / "pulse").string() << " auth-anonymous=1\n"
      << "load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers\n"
      << "set-default-sink speakers\n";
  start({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--system=no", "--use-pid-file=no",
         "--disable-shm=yes", "--log-target=stderr", "-F", (h / "default.pa").string()},
        "pulseaudio.log");

  // Asks the bus daemon NameHasOwner through gdbus. Any "true" in the printed reply counts as
  // owned.
  auto owned = [&](const std::string& bus, const std::string& name) {
    return run({"gdbus", "call", "--address", bus, "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name})
               .find("true") != std::string::npos;
  };
  if (!quillmere_test::wait_until([&] { return owned(system_bus_.address(), "org.freedesktop.login1"); }, 30s)) {
    throw std::runtime_error("dbusmock's logind did not come up");
  }
  if (!quillmere_test::wait_until([&] { return owned(session_bus_.address(), "org.freedesktop.secrets"); }, 30s)) {
    throw std::runtime_error("gnome-keyring did not come up");
  }
  if (!quillmere_test::wait_until([&] { return default_sink().starts_with("speakers"); }, 30s)) {
    throw std::runtime_error("pulseaudio did not come up");
  }
  // The screen as a user leaves it: a straight gamma ramp.
  run({"xrandr", "--output", "screen", "--gamma", "1:1:1"});
}

// Stops services in reverse launch order.
HostDesktop::~HostDesktop() {
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) (*it)->stop();
}

// The reference stays valid as services_ grows, because the Process lives on the heap behind its
// unique_ptr.
quillmere_test::Process& HostDesktop::start(std::vector<std::string> argv, const std::string& log_name) {
  quillmere_test::ProcessOptions options;
  options.env = env();
  options.log = home_.path() / log_name;
  services_.push_back(std::make_unique<quillmere_test::Process>(std::move(argv), options));
  return *services_.back();
}

std::map<std::string, std::string> HostDesktop::env() const {
  const auto h = home_.path();
  return {{"DISPLAY", x_.display()},
          {"HOME", h.string()},
          {"XDG_CONFIG_HOME", (h / "config").string()},
          {"XDG_STATE_HOME", (h / "state").string()},
          {"XDG_DATA_HOME", (h / "data").string()},
          {"XDG_RUNTIME_DIR", (h / "run").string()},
          {"DBUS_SESSION_BUS_ADDRESS", session_bus_.address()},
          {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
          {"PULSE_SERVER", pulse_server_},
          {"QT_QPA_PLATFORM", "xcb"},
          {"QT_QUICK_BACKEND", "software"}};
}

std::string HostDesktop::run(std::vector<std::string> argv) const {
  // A static counter, shared by every HostDesktop, gives each call its own output file, e.g.
  // run-1.out then run-2.out, so outputs never overwrite one another.
  static int n = 0;
  const auto out = home_.path() / ("run-" + std::to_string(++n) + ".out");
  quillmere_test::ProcessOptions options;
  options.env = env();
  options.log = out;
  quillmere_test::Process p(std::move(argv), options);
  // The result of the wait is not checked. After 30 s the log is read as it stands.
  quillmere_test::wait_until([&] { return !p.running(); }, 30s);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void HostDesktop::screenshot(const std::filesystem::path& png) const {
  run({"import", "-window", "root", png.string()});
}

std::vector<std::string> HostDesktop::windows(const std::string& title) const {
  // xdotool prints one window id per line. Lines that do not start with a digit are dropped.
  std::istringstream lines(run({"xdotool", "search", "--onlyvisible", "--name", title}));
  std::vector<std::string> ids;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) ids.push_back(line);
  }
  return ids;
}

bool HostDesktop::speakers_muted() const {
  // pactl prints "Mute: yes" or "Mute: no".
  return run({"pactl", "get-sink-mute", "speakers"}).find("yes") != std::string::npos;
}

std::string HostDesktop::default_sink() const { return run({"pactl", "get-default-sink"}); }

std::string HostDesktop::inhibitors() const {
  return run({"gdbus", "call", "--system", "--dest", "org.freedesktop.login1", "--object-path",
              "/org/freedesktop/login1", "--method", "org.freedesktop.login1.Manager.ListInhibitors"});
}

std::string HostDesktop::gamma() const { return screen_field("Gamma:"); }
std::string HostDesktop::brightness() const { return screen_field("Brightness:"); }

// Takes the first match in xrandr's whole output, up to the end of its line. For example, "Gamma:
// 1.0:1.0:1.0" gives "1.0:1.0:1.0".
std::string HostDesktop::screen_field(const std::string& name) const {
  const std::string text = run({"xrandr", "--verbose"});
  const auto at = text.find(name);
  if (at == std::string::npos) return "";
  const auto end = text.find('\n', at);
  // If no newline follows, end is npos, and substr clamps the length to the rest of the text.
  std::string value = text.substr(at + name.size(), end - at - name.size());
  // A value made only of blanks becomes empty, because erase(0, npos) clears the whole string.
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

}  // namespace quillmere_e2e
