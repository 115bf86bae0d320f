// quillmere_host: the application executable that carries the UI.
//   quillmere_host                       the app
//   quillmere_host --auth-callback URL   hands a sign-in callback to the running app (the scheme handler)
#include <QCoreApplication>
#include <cstring>

#include "app/host_ui.hpp"
#include "host_application.hpp"
#include "web_auth.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--auth-callback") == 0) {
    QCoreApplication app(argc, argv);
    const auto socket = quillmere_shell::default_auth_callback_socket();
    return socket ? quillmere_shell::deliver_auth_callback(*socket, QString::fromLocal8Bit(argv[2])) : 1;
  }
  return quillmere_shell::run_host(argc, argv, quillmere_host::app::create_host_ui);
}
