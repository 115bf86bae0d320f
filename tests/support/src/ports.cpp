/*
 * Finds a loopback port that is free for the given socket type when the function runs.
 */
#include "quillmere_test/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace quillmere_test {

std::uint16_t free_port(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port zero in the address lets the kernel pick an unused port, which getsockname then reads
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace quillmere_test
