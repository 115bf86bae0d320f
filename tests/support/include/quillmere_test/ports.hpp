#pragma once
// Ports for the services a test starts on loopback.
#include <sys/socket.h>

#include <cstdint>

namespace quillmere_test {

// A port of this socket type (SOCK_STREAM or SOCK_DGRAM) that is free on
// 127.0.0.1 right now.
std::uint16_t free_port(int type = SOCK_STREAM);

}  // namespace quillmere_test
