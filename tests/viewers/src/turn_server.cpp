#include "quillmere_test/turn_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "quillmere_test/ports.hpp"

namespace quillmere_test {
namespace {

// True once the port of 127.0.0.1 is bound in this /proc/net table (for TCP:
// listening, state 0A).
bool bound(const char* table, std::uint16_t port, bool listening) {
  std::ifstream in(table);
  std::string line;
  char wanted[16];
  // Rows in /proc/net give the address and port in hex, the address in the byte order the kernel
  // prints. Port 3478, for example, is searched as "0100007F:0D96".
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    const auto at = line.find(wanted);
    if (at == std::string::npos || at > 12) continue;  // the local address column only
    // A UDP row counts as soon as the port is bound. A TCP row counts only when it carries state
    // 0A, so an open connection on the port is passed over.
    if (!listening || line.find(" 0A ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool TurnServer::available() { return have_program("turnserver") && have_program("openssl"); }

TurnServer::TurnServer() {
  port_ = free_port(SOCK_DGRAM);
  tls_port_ = free_port(SOCK_STREAM);
  {
    Process openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", (dir_.path() / "key.pem").string(), "-out", ca_file().string(), "-days", "2", "-subj",
                     "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                    {.log = dir_.path() / "openssl.out"});
    // Waits up to 30 s for openssl to exit; a timeout or a non-zero status throws. Leaving the
    // block ends the openssl Process object.
    if (!wait_until([&] { return !openssl.running(); }, std::chrono::seconds(30)) || openssl.exit_code() != 0) {
      throw std::runtime_error("test certificate could not be made");
    }
  }
  // The relay range follows the listening port and spans 101 ports: port 3478 gives 43478 to
  // 43578.
  const std::string relay_min = std::to_string(40000 + (port_ % 20000));
  const std::string relay_max = std::to_string(40000 + (port_ % 20000) + 100);
  ProcessOptions options;
  options.log = dir_.path() / "turnserver.out";
  process_ =
      std::make_unique<Process>(std::vector<std::string>{"turnserver",
                                                         "-n",
                                                         "--listening-ip=127.0.0.1",
                                                         "--relay-ip=127.0.0.1",
                                                         "--listening-port=" + std::to_string(port_),
                                                         "--min-port=" + relay_min,
                                                         "--max-port=" + relay_max,
                                                         "--allow-loopback-peers",
                                                         "--lt-cred-mech",
                                                         "--user=" + user_ + ":" + password_,
                                                         "--realm=quillmere.test",
                                                         "--no-dtls",
                                                         "--tls-listening-port=" + std::to_string(tls_port_),
                                                         "--cert=" + ca_file().string(),
                                                         "--pkey=" + (dir_.path() / "key.pem").string(),
                                                         "--no-cli",
                                                         "--no-tcp-relay",
                                                         "--no-multicast-peers",
                                                         "--pidfile=" + (dir_.path() / "turnserver.pid").string(),
                                                         "--db=" + (dir_.path() / "turndb").string(),
                                                         "--log-file=" + (dir_.path() / "turnserver.log").string(),
                                                         "--simple-log"},
                                options);
  auto listening = [&] {
    return bound("/proc/net/udp", port_, false) && bound("/proc/net/tcp", port_, true) &&
           bound("/proc/net/tcp", tls_port_, true);
  };
  // The wait also ends when turnserver exits early, so a failed start is reported at once rather
  // than after the full 10 s. The second running() check turns that case into the throw.
  if (!wait_until([&] { return listening() || !process_->running(); }, std::chrono::seconds(10)) ||
      !process_->running()) {
    throw std::runtime_error("turnserver did not start");
  }
}

TurnServer::~TurnServer() { process_->stop(std::chrono::seconds(2)); }

}  // namespace quillmere_test
