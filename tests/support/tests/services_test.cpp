#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"

using namespace quillmere_test;

TEST(TestServices, XvfbStartsOnItsOwnDisplayAndComesBackAfterAKill) {
  XvfbServer x;
  ASSERT_EQ(x.display().front(), ':');
  const std::string socket = "/tmp/.X11-unix/X" + x.display().substr(1);
  EXPECT_TRUE(std::filesystem::exists(socket));
  x.kill();
  x.restart();
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }));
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
