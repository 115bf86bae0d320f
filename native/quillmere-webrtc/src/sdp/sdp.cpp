/*
 * Writes the host's offer as CRLF-terminated SDP lines and parses the viewer's answer into an
 * Answer. parse_answer reads the text one line at a time. Each m-line opens a MediaAnswer together
 * with a TransportAttrs at the same index. Attributes before the first m-line go into a
 * session-level TransportAttrs, and later ones go into the newest m-line's. Each attribute is
 * offered first to transport_attribute; if that function does not handle it, it goes to group
 * parsing at session level or to media_attribute at media level. After the loop, the session
 * values and those of the first accepted m-line are merged into the answer's single bundled
 * transport, which is then checked.
 */
#include "sdp/sdp.hpp"

#include <algorithm>

#include "quillmere_base/try.hpp"
#include "util/text.hpp"

namespace quillmere_webrtc::sdp {
namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// kMaxMedia caps both the m-lines and the BUNDLE tags. kMaxCandidates applies to each
// TransportAttrs separately, so after the merge the answer can hold up to 128 candidates: 64 from
// the session and 64 from the chosen m-line.
constexpr std::size_t kMaxMedia = 16;
constexpr std::size_t kMaxCandidates = 64;

// Every parse failure has the InvalidSdp kind and a message that starts with "invalid answer: ".
WebrtcError bad(std::string why) { return WebrtcError(ErrorKind::InvalidSdp, "invalid answer: " + why); }

void line(std::string& out, std::string_view text) {
  out += text;
  out += "\r\n";
}

// Written into every offered m-line. Because the m-lines are bundled, all of them carry the same
// ufrag, pwd and fingerprint, and actpass leaves the DTLS role to the answerer.
void transport_lines(std::string& out, const OfferParams& p, std::string_view mid) {
  line(out, "c=IN IP4 0.0.0.0");
  line(out, "a=ice-ufrag:" + p.ice_ufrag);
  line(out, "a=ice-pwd:" + p.ice_pwd);
  line(out, "a=ice-options:trickle");
  line(out, "a=fingerprint:" + p.fingerprint);
  line(out, "a=setup:actpass");
  line(out, "a=mid:" + std::string(mid));
}

// Each entry must already begin with "candidate:", because only the "a=" prefix is added here.
void candidate_lines(std::string& out, const OfferParams& p) {
  for (const auto& c : p.candidates) line(out, "a=" + c);
  if (p.end_of_candidates) line(out, "a=end-of-candidates");
}

// Splits "a=name:value" into name and value ("a=name" gives an empty value).
std::pair<std::string_view, std::string_view> attribute(std::string_view body) {
  auto colon = body.find(':');
  if (colon == std::string_view::npos) return {body, {}};
  return {body.substr(0, colon), body.substr(colon + 1)};
}

// Payload types are limited to 0..127. For example, "96" gives 96, while "200" gives nullopt
// rather than being cut down to 8 bits.
std::optional<std::uint8_t> payload_type(std::string_view text) {
  auto pt = text::parse_uint<std::uint32_t>(text);
  if (!pt || *pt > 127) return std::nullopt;
  return static_cast<std::uint8_t>(*pt);
}

// Attributes that may sit at session or media level.
struct TransportAttrs {
  std::optional<std::string> ufrag, pwd;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  std::vector<ice::Candidate> candidates;
  bool end_of_candidates = false;
};

// handled becomes false only when the name is not one of these attributes, so the caller can send
// it elsewhere. A known name with a bad value returns an error with handled still true. If ufrag,
// pwd or setup appears more than once, the last value wins.
Result<void> transport_attribute(TransportAttrs& t, std::string_view name, std::string_view value, bool& handled) {
  handled = true;
  if (name == "ice-ufrag") {
    if (value.empty() || value.size() > 256) return std::unexpected(bad("ice-ufrag"));
    t.ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    if (value.size() < 4 || value.size() > 256) return std::unexpected(bad("ice-pwd"));
    t.pwd = std::string(value);
  } else if (name == "fingerprint") {
    auto fp = parse_fingerprint(value);
    if (!fp) return std::unexpected(bad("fingerprint"));
    // A fingerprint past the eighth must still be valid, but it is not kept.
    if (t.fingerprints.size() < 8) t.fingerprints.push_back(*fp);
  } else if (name == "setup") {
    if (value == "active") t.setup = Setup::Active;
    else if (value == "passive") t.setup = Setup::Passive;
    else if (value == "actpass") t.setup = Setup::ActPass;
    else return std::unexpected(bad("setup"));
  } else if (name == "candidate") {
    // The attribute name that attribute() split off is put back, because parse_candidate expects
    // the whole "candidate:…" text.
    auto c = ice::parse_candidate("candidate:" + std::string(value));
    if (!c) return std::unexpected(bad(c.error().to_string()));
    // The limit is checked after parsing, so a malformed 65th candidate reports its own parse
    // error rather than the limit.
    if (t.candidates.size() >= kMaxCandidates) return std::unexpected(bad("too many candidates"));
    t.candidates.push_back(std::move(*c));
  } else if (name == "end-of-candidates") {
    t.end_of_candidates = true;
  } else {
    handled = false;
  }
  return {};
}

// Names that are not recognised are ignored without an error. For rtpmap and fmtp, a later line
// for the same payload type replaces the earlier one. rtcp-fb values are collected into a set, so
// duplicates merge, with at most 16 kept per payload type.
Result<void> media_attribute(MediaAnswer& m, std::string_view name, std::string_view value) {
  if (name == "mid") {
    if (value.empty() || value.size() > 32) return std::unexpected(bad("mid"));
    m.mid = std::string(value);
  } else if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb") {
    // A value such as "96 H264/90000" is split at its first space: the part before is the payload
    // type, and the trimmed remainder is stored.
    auto space = value.find(' ');
    if (space == std::string_view::npos) return std::unexpected(bad(std::string(name)));
    auto pt = payload_type(value.substr(0, space));
    if (!pt) return std::unexpected(bad(std::string(name) + " payload type"));
    std::string rest(text::trim(value.substr(space + 1)));
    if (rest.size() > 512) return std::unexpected(bad(std::string(name) + " too long"));
    if (name == "rtpmap") m.rtpmap[*pt] = rest;
    else if (name == "fmtp") m.fmtp[*pt] = rest;
    else if (m.rtcp_fb[*pt].size() < 16) m.rtcp_fb[*pt].insert(rest);
  } else if (name == "extmap") {
    auto fields = text::split_spaces(value);
    if (fields.size() < 2) return std::unexpected(bad("extmap"));
    // The id may carry a direction suffix; for example, "3/sendonly" gives id 3.
    std::string_view id_text = fields[0].substr(0, fields[0].find('/'));
    auto id = text::parse_uint<std::uint32_t>(id_text);
    // These checks run even when the map is full, so a malformed extmap fails regardless of how
    // many are kept.
    if (!id || *id < 1 || *id > 255 || fields[1].size() > 256) return std::unexpected(bad("extmap"));
    // At most 32 URIs are kept. A repeated URI replaces its id and does not add an entry.
    if (m.extmap.size() < 32) m.extmap[std::string(fields[1])] = static_cast<std::uint8_t>(*id);
  } else if (name == "sctp-port") {
    auto port = text::parse_uint<std::uint16_t>(value);
    if (!port || *port == 0) return std::unexpected(bad("sctp-port"));
    m.sctp_port = *port;
  } else if (name == "max-message-size") {
    auto size = text::parse_uint<std::uint64_t>(value);
    if (!size) return std::unexpected(bad("max-message-size"));
    // A size that does not fit in 32 bits is clamped to 0xffffffff rather than refused.
    m.max_message_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(*size, 0xffffffffu));
  }
  return {};
}

}  // namespace

// The value needs exactly two space-separated fields. The algorithm name is limited to 16
// characters and stored in lower case.
Result<Fingerprint> parse_fingerprint(std::string_view value) {
  auto fields = text::split_spaces(value);
  if (fields.size() != 2 || fields[0].size() > 16) {
    return std::unexpected(WebrtcError(ErrorKind::InvalidSdp, "invalid fingerprint"));
  }
  Fingerprint fp;
  fp.algorithm = text::to_lower(fields[0]);
  std::string_view hex = fields[1];
  // "AB:CD:…": pairs of hex digits separated by colons, at most 64 bytes.
  if (hex.size() < 2 || (hex.size() + 1) % 3 != 0 || (hex.size() + 1) / 3 > 64) {
    return std::unexpected(WebrtcError(ErrorKind::InvalidSdp, "invalid fingerprint"));
  }
  // Accepts hex digits in either case and returns -1 for any other character.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The length check guarantees a size of 3n-1, so hex[i+1] is always in range, and the final pair
  // is the only one without a colon after it. For "AB:CD" (size 5): at i=0 the code reads A and B
  // and checks that hex[2] is ':'; at i=3 it reads C and D, and since 5 < 5 is false the colon
  // check is skipped.
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < hex.size() && hex[i + 2] != ':')) {
      return std::unexpected(WebrtcError(ErrorKind::InvalidSdp, "invalid fingerprint"));
    }
    fp.digest.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return fp;
}

// Produces the algorithm, a space, and upper-case hex pairs joined by colons. For example, the
// digest {0xab, 0x0c} gives "sha-256 AB:0C". An empty digest leaves just the algorithm and the
// space.
std::string format_fingerprint(const Fingerprint& fp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = fp.algorithm + " ";
  for (std::size_t i = 0; i < fp.digest.size(); ++i) {
    if (i) out += ':';
    out += kHex[fp.digest[i] >> 4];
    out += kHex[fp.digest[i] & 15];
  }
  return out;
}

std::string write_offer(const OfferParams& p) {
  std::string out;
  line(out, "v=0");
  line(out, "o=- " + std::to_string(p.session_id) + " " + std::to_string(p.session_version) + " IN IP4 127.0.0.1");
  line(out, "s=-");
  line(out, "t=0 0");
  // The BUNDLE group lists the video mid before the data mid, the same order in which the m-lines
  // are written.
  std::string bundle = "a=group:BUNDLE";
  if (p.video) bundle += " " + p.video->mid;
  bundle += " " + p.data_mid;
  line(out, bundle);
  line(out, "a=extmap-allow-mixed");
  // Written only when there is a video track to name.
  if (p.video) line(out, "a=msid-semantic: WMS " + p.video->stream_id);

  if (p.video) {
    const VideoOffer& v = *p.video;
    const std::string pt = std::to_string(kH264PayloadType);
    // The m-line's port and the c= line in transport_lines carry no real address; the candidate
    // lines carry the real ones.
    line(out, "m=video 9 UDP/TLS/RTP/SAVPF " + pt);
    transport_lines(out, p, v.mid);
    candidate_lines(out, p);
    line(out, "a=extmap:" + std::to_string(kMidExtensionId) + " " + std::string(kMidExtensionUri));
    line(out, "a=extmap:" + std::to_string(kTransportCcExtensionId) + " " + std::string(kTransportCcUri));
    line(out, "a=sendonly");
    line(out, "a=msid:" + v.stream_id + " " + v.track_id);
    line(out, "a=rtcp-mux");
    line(out, "a=rtcp-rsize");
    line(out, "a=rtpmap:" + pt + " H264/90000");
    line(out, "a=rtcp-fb:" + pt + " nack");
    line(out, "a=rtcp-fb:" + pt + " nack pli");
    line(out, "a=rtcp-fb:" + pt + " transport-cc");
    line(out, "a=fmtp:" + pt + " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
    line(out, "a=ssrc:" + std::to_string(v.ssrc) + " cname:" + v.cname);
    line(out, "a=ssrc:" + std::to_string(v.ssrc) + " msid:" + v.stream_id + " " + v.track_id);
  }

  line(out, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  transport_lines(out, p, p.data_mid);
  // Candidates belong to the shared bundled transport, so they are written once, under the first
  // m-line: the video one when it exists, otherwise this one.
  if (!p.video) candidate_lines(out, p);
  line(out, "a=sctp-port:" + std::to_string(kSctpPort));
  line(out, "a=max-message-size:" + std::to_string(kMaxMessageSize));
  return out;
}

// Checks the size before anything else, so oversized input is refused without being scanned.
Result<Answer> parse_answer(std::string_view sdp) {
  if (sdp.size() > kMaxAnswerBytes) return std::unexpected(bad("too large"));
  if (!sdp.starts_with("v=0")) return std::unexpected(bad("does not start with v=0"));

  Answer answer;
  TransportAttrs session;
  std::vector<TransportAttrs> media_transport;
  bool have_origin = false;

  std::size_t pos = 0;
  // Lines are split at '\n' and trailing '\r' is removed, so CRLF and bare LF are both accepted.
  // Empty lines are skipped.
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view l = text::trim_line_end(sdp.substr(pos, end - pos));
    pos = end + 1;
    if (l.empty()) continue;
    // Every non-empty line must be a lower-case letter followed by '='.
    if (l.size() < 2 || l[1] != '=' || l[0] < 'a' || l[0] > 'z') {
      return std::unexpected(bad("malformed line"));
    }
    const char kind = l[0];
    std::string_view body = l.substr(2);

    if (kind == 'o') have_origin = true;
    if (kind == 'm') {
      if (answer.media.size() >= kMaxMedia) return std::unexpected(bad("too many m-lines"));
      auto f = text::split_spaces(body);
      if (f.size() < 3) return std::unexpected(bad("m-line"));
      MediaAnswer m;
      m.kind = std::string(f[0]);
      // The port may carry a "/count" suffix; for example, "9/2" gives 9. Port 0 marks a rejected
      // m-line, which is still kept.
      auto port = text::parse_uint<std::uint16_t>(f[1].substr(0, f[1].find('/')));
      if (!port || m.kind.size() > 32) return std::unexpected(bad("m-line"));
      m.port = *port;
      m.protocol = std::string(f[2]);
      // The format list is read as payload types only when the protocol contains "RTP". Entries
      // past the 64th are not examined.
      if (m.protocol.find("RTP") != std::string::npos) {
        for (std::size_t i = 3; i < f.size() && m.payload_types.size() < 64; ++i) {
          auto pt = payload_type(f[i]);
          if (!pt) return std::unexpected(bad("m-line payload type"));
          m.payload_types.push_back(*pt);
        }
      }
      answer.media.push_back(std::move(m));
      // Keeps media_transport in step with answer.media, so index i refers to the same m-line in
      // both.
      media_transport.emplace_back();
      continue;
    }
    if (kind != 'a') continue;

    auto [name, value] = attribute(body);
    // Before the first m-line, attributes belong to the session.
    TransportAttrs& t = answer.media.empty() ? session : media_transport.back();
    bool handled = false;
    QM_TRY_VOID(transport_attribute(t, name, value, handled));
    if (handled) continue;
    if (answer.media.empty()) {
      if (name == "group" && value.starts_with("BUNDLE")) {
        auto f = text::split_spaces(value);
        // f[0] is the "BUNDLE" token itself, so mids start at index 1. Other session attributes
        // are ignored.
        for (std::size_t i = 1; i < f.size() && answer.bundle.size() < kMaxMedia; ++i) {
          answer.bundle.emplace_back(f[i]);
        }
      }
      continue;
    }
    QM_TRY_VOID(media_attribute(answer.media.back(), name, value));
  }

  if (!have_origin) return std::unexpected(bad("no origin line"));
  if (answer.media.empty()) return std::unexpected(bad("no m-line"));

  // The bundled transport is that of the first m-line the answer kept;
  // media-level values override session-level ones.
  TransportAttrs chosen = session;
  // Only the first m-line with a non-zero port contributes, because the loop breaks after it. If
  // every port is 0, only the session values remain. For example, a session ufrag "a" with a media
  // ufrag "b" gives "b", while a media section without a pwd keeps the session's pwd. Candidates
  // are added to the session's list, and end-of-candidates is set if either level had it.
  for (std::size_t i = 0; i < answer.media.size(); ++i) {
    if (answer.media[i].port == 0) continue;
    const TransportAttrs& t = media_transport[i];
    if (t.ufrag) chosen.ufrag = t.ufrag;
    if (t.pwd) chosen.pwd = t.pwd;
    if (!t.fingerprints.empty()) chosen.fingerprints = t.fingerprints;
    if (t.setup) chosen.setup = t.setup;
    chosen.candidates.insert(chosen.candidates.end(), t.candidates.begin(), t.candidates.end());
    chosen.end_of_candidates = chosen.end_of_candidates || t.end_of_candidates;
    break;
  }
  if (!chosen.ufrag || !chosen.pwd) return std::unexpected(bad("no ICE credentials"));
  if (chosen.fingerprints.empty()) return std::unexpected(bad("no DTLS fingerprint"));
  // An absent setup is allowed and becomes Active below.
  if (chosen.setup == Setup::ActPass) return std::unexpected(bad("an answer's setup must be active or passive"));
  answer.ice_ufrag = *chosen.ufrag;
  answer.ice_pwd = *chosen.pwd;
  answer.fingerprints = std::move(chosen.fingerprints);
  answer.setup = chosen.setup.value_or(Setup::Active);
  answer.candidates = std::move(chosen.candidates);
  answer.end_of_candidates = chosen.end_of_candidates;
  return answer;
}

}  // namespace quillmere_webrtc::sdp
