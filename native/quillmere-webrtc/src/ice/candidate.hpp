#pragma once
// ICE candidate attribute lines (RFC 8839): parse and format. A peer's line is
// outside input: every field is checked and bounded, nothing is trusted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_webrtc/error.hpp"
#include "quillmere_webrtc/types.hpp"

namespace quillmere_webrtc::ice {

struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::string transport;  // lower case: "udp" or "tcp"
  std::uint32_t priority = 0;
  std::string address;    // IPv4, IPv6 or a host name (an mDNS ".local" name)
  std::uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::optional<std::string> related_address;
  std::optional<std::uint16_t> related_port;
  std::optional<std::string> tcp_type;
  std::optional<std::uint32_t> generation;
  std::optional<std::string> ufrag;

  bool operator==(const Candidate&) const = default;
};

// Accepts "candidate:…", "a=candidate:…" and a trailing CR/LF.
Result<Candidate> parse_candidate(std::string_view line);
// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> …"
std::string format_candidate(const Candidate& candidate);

// True for IPv4 169.254.0.0/16 and IPv6 fe80::/10, which never take part in ICE.
bool is_link_local(std::string_view address);
// True when the text is a literal IPv4 or IPv6 address.
bool is_ip_literal(std::string_view address);

}  // namespace quillmere_webrtc::ice
