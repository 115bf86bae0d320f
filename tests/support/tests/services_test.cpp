#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"

using namespace quillmere_test;

namespace {

std::string lock_file(const std::string& display) { return "/tmp/.X" + display.substr(1) + "-lock"; }
std::string socket_file(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }

pid_t lock_owner(const std::string& display) {
  std::ifstream lock(lock_file(display));
  pid_t pid = -1;
  lock >> pid;
  return pid;
}

// Gone, or a zombie that nobody but its new parent can reap.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto state = line.find(") ");
  return state != std::string::npos && line[state + 2] == 'Z';
}

}  // namespace

// While a killed server is down its number stays held, so no other server
// (a test beside this one) takes it before the restart.
TEST(TestServices, XvfbStartsOnItsOwnDisplayAndComesBackAfterAKill) {
  XvfbServer x;
  ASSERT_EQ(x.display().front(), ':');
  const std::string socket = socket_file(x.display());
  EXPECT_TRUE(std::filesystem::exists(socket));
  x.kill();
  Process other({"Xvfb", x.display(), "-nolisten", "tcp"});
  EXPECT_TRUE(wait_until([&] { return !other.running(); })) << "another server took " << x.display();
  x.restart();
  EXPECT_TRUE(std::filesystem::exists(socket));
  Process after({"Xvfb", x.display(), "-nolisten", "tcp"});
  EXPECT_TRUE(wait_until([&] { return !after.running(); })) << "the restarted server does not hold " << x.display();
}

// A server that died by itself, its number taken by another one before the
// restart (a test beside this one, the user's own server): the restart fails
// and leaves that server's lock and socket alone.
TEST(TestServices, ARestartLeavesAnotherServersLockAndSocketAlone) {
  XvfbServer x;
  const std::string display = x.display();
  ::kill(x.pid(), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return ended(x.pid()); }));
  Process other({"Xvfb", display, "-nolisten", "tcp"});
  const auto other_is_up = [&] {
    return lock_owner(display) == other.pid() && std::filesystem::exists(socket_file(display));
  };
  ASSERT_TRUE(wait_until(other_is_up)) << display;

  EXPECT_THROW(x.restart(), std::runtime_error);
  EXPECT_TRUE(other.running());
  EXPECT_EQ(lock_owner(display), other.pid());
  EXPECT_TRUE(std::filesystem::exists(socket_file(display)));
}

// A test process that is stopped ends the services it started and removes its
// folders; one that is killed outright still takes its services along.
TEST(TestServices, AStoppedOrKilledTestProcessLeavesNoServiceBehind) {
  struct Case {
    int signal;
    bool folders_removed;
  };
  for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGKILL, false}}) {
    SCOPED_TRACE(strsignal(c.signal));
    TempDir tmp;  // the test process's temporary directory
    ProcessOptions options;
    options.pipe_fd = 3;
    options.env["TMPDIR"] = tmp.path().string();
    Process test_process({QM_SUPPORT_CHILD}, options);
    const auto report = test_process.read_pipe_line(std::chrono::seconds(30));
    ASSERT_TRUE(report) << "the test process did not start its services";
    std::istringstream fields(*report);
    pid_t xvfb = -1, bus = -1;
    std::string display;
    fields >> xvfb >> display >> bus;
    ASSERT_TRUE(std::filesystem::exists(socket_file(display)));
    const auto folders = [&] {
      return std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator());
    };
    ASSERT_EQ(folders(), 2);  // the bus's and the test's own

    ::kill(test_process.pid(), c.signal);
    ASSERT_TRUE(wait_until([&] { return !test_process.running(); }));
    EXPECT_EQ(test_process.exit_code(), 128 + c.signal);
    EXPECT_TRUE(wait_until([&] { return ended(xvfb) && ended(bus); })) << "Xvfb " << xvfb << ", dbus-daemon " << bus;
    EXPECT_TRUE(wait_until([&] { return folders() == (c.folders_removed ? 0 : 2); })) << folders();
  }
}

TEST(TestServices, PrivateDbusReportsAnAddress) {
  DbusSession bus;
  EXPECT_EQ(bus.address().rfind("unix:", 0), 0u);
}

// A listening socket the test opened without close-on-exec, one descriptor
// below the child's pipe and one above it: the child holds neither.
TEST(TestProcess, AChildHoldsNoDescriptorOfTheTestButItsOwn) {
  const int below = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(below, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(below, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(below, 1), 0);
  const int pipe_fd = below + 2;
  const int above = ::fcntl(below, F_DUPFD, pipe_fd + 1);
  ASSERT_GT(above, pipe_fd);

  ProcessOptions options;
  options.pipe_fd = pipe_fd;
  const std::string pipe = std::to_string(pipe_fd);
  Process child({"sh", "-c",
                 "for n in " + std::to_string(below) + " " + std::to_string(above) +
                     "; do [ -e /proc/self/fd/$n ] && echo \"holds $n\" >&" + pipe + "; done; echo end >&" + pipe},
                options);
  std::vector<std::string> lines;
  for (auto line = child.read_pipe_line(); line; line = child.read_pipe_line()) {
    lines.push_back(*line);
    if (*line == "end") break;
  }
  EXPECT_EQ(lines, std::vector<std::string>{"end"});
  ::close(below);
  ::close(above);
}
