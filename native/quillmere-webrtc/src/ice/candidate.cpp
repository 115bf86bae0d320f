/*
 * Parses and formats ICE candidate attribute values and classifies address strings as IP literals
 * or link-local. parse_candidate takes a line with or without "a=", requires "candidate:", checks
 * the eight fixed fields and then name/value extension pairs, with length limits throughout.
 * format_candidate writes the stored fields back in the same order, without "a=". Every parse
 * error is InvalidSdp with a "invalid candidate:" prefix.
 */
#include "ice/candidate.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <vector>

#include "util/text.hpp"

namespace quillmere_webrtc::ice {
namespace {

WebrtcError bad(std::string_view why) {
  return WebrtcError(ErrorKind::InvalidSdp, "invalid candidate: " + std::string(why));
}

// ice-char = ALPHA / DIGIT / "+" / "/"
bool is_ice_chars(std::string_view text) {
  for (char c : text) {
    if (!text::is_alnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

// Only the character set and the 253-character total length are checked.
bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    if (!text::is_alnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<CandidateType> parse_type(std::string_view text) {
  if (text == "host") return CandidateType::Host;
  if (text == "srflx") return CandidateType::ServerReflexive;
  if (text == "prflx") return CandidateType::PeerReflexive;
  if (text == "relay") return CandidateType::Relay;
  return std::nullopt;
}

}  // namespace

// inet_pton needs a NUL-terminated string, hence the copy. Strings of INET6_ADDRSTRLEN or more are
// rejected before copying, and the 16-byte buffer fits either family.
bool is_ip_literal(std::string_view address) {
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return false;
  std::string copy(address);
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, copy.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, copy.c_str(), buf.data()) == 1;
}

// For IPv6, the mask keeps the top two bits of the second byte, so the first ten bits must be
// those of fe80::/10. For example, fe80:: and febf:: both match, while fec0:: does not.
bool is_link_local(std::string_view address) {
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return false;
  std::string copy(address);
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, copy.c_str(), buf.data()) == 1) return buf[0] == 169 && buf[1] == 254;
  if (inet_pton(AF_INET6, copy.c_str(), buf.data()) == 1) return buf[0] == 0xfe && (buf[1] & 0xc0) == 0x80;
  return false;
}

Result<Candidate> parse_candidate(std::string_view line) {
  line = text::trim_line_end(line);
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return std::unexpected(bad("missing \"candidate:\""));
  line.remove_prefix(10);
  // The 1024-character limit applies to what follows the "candidate:" prefix.
  if (line.size() > 1024) return std::unexpected(bad("line too long"));

  std::vector<std::string_view> f = text::split_spaces(line);
  // The fixed fields are foundation, component, transport, priority, address, port, the word "typ"
  // and the type.
  if (f.size() < 8) return std::unexpected(bad("too few fields"));

  Candidate c;
  if (f[0].empty() || f[0].size() > 32 || !is_ice_chars(f[0])) return std::unexpected(bad("foundation"));
  c.foundation = std::string(f[0]);

  auto component = text::parse_uint<std::uint32_t>(f[1]);
  if (!component || *component < 1 || *component > 256) return std::unexpected(bad("component"));
  c.component = *component;

  // Transport is matched case-insensitively and stored in lower case.
  c.transport = text::to_lower(f[2]);
  if (c.transport != "udp" && c.transport != "tcp") return std::unexpected(bad("transport"));

  auto priority = text::parse_uint<std::uint32_t>(f[3]);
  if (!priority) return std::unexpected(bad("priority"));
  c.priority = *priority;

  // The address may be an IP literal or a host name.
  if (!is_ip_literal(f[4]) && !is_host_name(f[4])) return std::unexpected(bad("address"));
  c.address = std::string(f[4]);

  auto port = text::parse_uint<std::uint16_t>(f[5]);
  if (!port) return std::unexpected(bad("port"));
  c.port = *port;

  if (f[6] != "typ") return std::unexpected(bad("missing \"typ\""));
  auto type = parse_type(f[7]);
  if (!type) return std::unexpected(bad("type"));
  c.type = *type;

  // Extension attributes come in name/value pairs; unknown ones are skipped.
  if ((f.size() - 8) % 2 != 0) return std::unexpected(bad("extension without value"));
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    std::string_view name = f[i], value = f[i + 1];
    if (name == "raddr") {
      if (!is_ip_literal(value) && !is_host_name(value)) return std::unexpected(bad("raddr"));
      c.related_address = std::string(value);
    } else if (name == "rport") {
      auto rport = text::parse_uint<std::uint16_t>(value);
      if (!rport) return std::unexpected(bad("rport"));
      c.related_port = *rport;
    } else if (name == "tcptype") {
      if (value != "active" && value != "passive" && value != "so") return std::unexpected(bad("tcptype"));
      c.tcp_type = std::string(value);
    } else if (name == "generation") {
      auto generation = text::parse_uint<std::uint32_t>(value);
      if (!generation) return std::unexpected(bad("generation"));
      c.generation = *generation;
    } else if (name == "ufrag") {
      if (value.empty() || value.size() > 256 || !is_ice_chars(value)) return std::unexpected(bad("ufrag"));
      c.ufrag = std::string(value);
    } else if (name.size() > 64 || value.size() > 256) {
      return std::unexpected(bad("extension too long"));
    }
  }
  // A candidate with just one of raddr and rport is rejected, so the formatter's both-or-neither
  // rule never drops half a pair that was parsed.
  if (c.related_address.has_value() != c.related_port.has_value()) {
    return std::unexpected(bad("raddr and rport must come together"));
  }
  return c;
}

// The output has the "candidate:" prefix and no "a=", the form IceCandidate carries. Optional
// attributes are written only when set, and raddr/rport only as a pair.
std::string format_candidate(const Candidate& c) {
  std::string out = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " + c.transport + " " +
                    std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " +
                    std::string(to_string(c.type));
  if (c.related_address && c.related_port) {
    out += " raddr " + *c.related_address + " rport " + std::to_string(*c.related_port);
  }
  if (c.tcp_type) out += " tcptype " + *c.tcp_type;
  if (c.generation) out += " generation " + std::to_string(*c.generation);
  if (c.ufrag) out += " ufrag " + *c.ufrag;
  return out;
}

}  // namespace quillmere_webrtc::ice
