#pragma once
// This machine's LAN address for a port: what a viewer on the same network
// dials. Found by connecting a UDP socket towards a public address, which
// sends nothing and only makes the kernel pick the route and source address.
//
// Threads: any thread; creates and closes one socket.
#include <string>

namespace quillmere_host_core::api::session_approval {

// "127.0.0.1:9847" becomes "<LAN address>:9847"; the input comes back
// unchanged when there is no route or the route is loopback.
std::string lan_reachable_addr(const std::string& address);

}  // namespace quillmere_host_core::api::session_approval
