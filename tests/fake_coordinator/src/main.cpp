// The fake coordinator as a program, for end-to-end runs:
//   fake_coordinator [--tls] [--port N] [--ca-file PATH]
// prints "fake coordinator listening on <base URL>" once it serves, writes the
// test CA's certificate to PATH with --tls, and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "fake_coordinator/identity_api.hpp"
#include "fake_coordinator/server.hpp"
#include "fake_coordinator/signal_relay.hpp"

int main(int argc, char** argv) {
  fake_coordinator::ServerOptions options;
  std::string ca_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--ca-file" && i + 1 < argc) {
      ca_file = argv[++i];
    } else {
      std::cerr << "usage: fake_coordinator [--tls] [--port N] [--ca-file PATH]\n";
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread starts

  fake_coordinator::Server server(options);
  fake_coordinator::SignalRelay relay(server);
  fake_coordinator::IdentityApi identity(server);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  if (!ca_file.empty() && server.ca()) std::ofstream(ca_file) << server.ca()->ca_pem();
  std::cout << "fake coordinator listening on " << server.base_url() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
