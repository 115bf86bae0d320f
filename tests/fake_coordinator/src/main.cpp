// The fake coordinator as a program, for end-to-end runs and as the local
// development coordinator:
//   fake_coordinator [--tls] [--port N] [--ca-file PATH] [--viewer-page DIR] [--account EMAIL]
// prints "fake coordinator listening on <base URL>" once it serves, writes the
// test CA's certificate to PATH with --tls, and runs until SIGINT or SIGTERM.
// With --viewer-page it also serves the browser viewer from DIR, signed in as
// the one account (EMAIL, default dev@quillmere.test); pairings then wait for
// the viewer to confirm their code.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "dev_viewer/dev_viewer.hpp"
#include "fake_coordinator/identity_api.hpp"
#include "fake_coordinator/server.hpp"
#include "fake_coordinator/signal_relay.hpp"

int main(int argc, char** argv) {
  fake_coordinator::ServerOptions options;
  std::string ca_file;
  std::optional<dev_viewer::DevViewerOptions> viewer;
  std::string account;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--ca-file" && i + 1 < argc) {
      ca_file = argv[++i];
    } else if (arg == "--viewer-page" && i + 1 < argc) {
      viewer.emplace().page_dir = argv[++i];
    } else if (arg == "--account" && i + 1 < argc) {
      account = argv[++i];
    } else {
      std::cerr << "usage: fake_coordinator [--tls] [--port N] [--ca-file PATH] [--viewer-page DIR] [--account EMAIL]\n";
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
  std::unique_ptr<dev_viewer::DevViewer> page;
  if (viewer) {
    if (!account.empty()) viewer->account_email = account;
    page = std::make_unique<dev_viewer::DevViewer>(server, relay, identity, *viewer);
  }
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
