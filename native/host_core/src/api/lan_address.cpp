#include "quillmere_host_core/api/lan_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmere_host_core::api::session_approval {

std::string lan_reachable_addr(const std::string& address) {
  const auto colon = address.rfind(':');
  // With no colon, the whole text is taken as the port.
  const std::string port = colon == std::string::npos ? address : address.substr(colon + 1);

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return address;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  sockaddr_in local{};
  socklen_t local_length = sizeof local;
  // Connecting a UDP socket sends nothing; it only picks a route, and getsockname then gives that
  // route's local address.
  const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0;
  ::close(fd);
  if (!routed) return address;

  const auto first_octet = ntohl(local.sin_addr.s_addr) >> 24;
  if (first_octet == 127 || local.sin_addr.s_addr == INADDR_ANY) return address;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return address;
  return std::string(text) + ":" + port;
}

}  // namespace quillmere_host_core::api::session_approval
