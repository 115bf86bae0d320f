#include "quillmere_test/turn_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere_test {
namespace {

// A UDP port that is free on 127.0.0.1 right now.
std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// True once something listens on the UDP port of 127.0.0.1 (/proc/net/udp).
bool udp_bound(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool TurnServer::available() { return have_program("turnserver"); }

TurnServer::TurnServer() {
  port_ = free_udp_port();
  const std::string relay_min = std::to_string(40000 + (port_ % 20000));
  const std::string relay_max = std::to_string(40000 + (port_ % 20000) + 100);
  ProcessOptions options;
  options.log = dir_.path() / "turnserver.out";
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                               "--listening-port=" + std::to_string(port_), "--min-port=" + relay_min,
                               "--max-port=" + relay_max, "--allow-loopback-peers", "--lt-cred-mech",
                               "--user=" + user_ + ":" + password_, "--realm=quillmere.test", "--no-tls",
                               "--no-dtls", "--no-cli", "--no-tcp-relay", "--no-multicast-peers",
                               "--pidfile=" + (dir_.path() / "turnserver.pid").string(),
                               "--db=" + (dir_.path() / "turndb").string(),
                               "--log-file=" + (dir_.path() / "turnserver.log").string(), "--simple-log"},
      options);
  if (!wait_until([&] { return udp_bound(port_) || !process_->running(); }, std::chrono::seconds(10)) ||
      !process_->running()) {
    throw std::runtime_error("turnserver did not start");
  }
}

TurnServer::~TurnServer() { process_->stop(std::chrono::seconds(2)); }

}  // namespace quillmere_test
