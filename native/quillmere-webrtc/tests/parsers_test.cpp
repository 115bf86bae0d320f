// The parsers of outside input (answer SDP, candidate lines, DCEP) and the
// offer the host writes.
#include <gtest/gtest.h>

#include "ice/candidate.hpp"
#include "sctp/dcep.hpp"
#include "sdp/sdp.hpp"

namespace quillmere_webrtc {
namespace {

// An answer as Chromium writes it (trimmed to what matters).
constexpr std::string_view kChromiumAnswer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 127.0.0.1 46243 typ host generation 0 ufrag Ab1/ network-id 1\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:Ab1/\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "9A:2B:AE:9F:B2:DB:5D:8E:D3:40:E1:72:12:93:9B:54:D4:90:02:27:96:28:4E:2D:8F:D6:0C:0E:A2:0C:3B:74\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=rtcp-fb:102 transport-cc\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ab1/\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=fingerprint:sha-256 "
    "9A:2B:AE:9F:B2:DB:5D:8E:D3:40:E1:72:12:93:9B:54:D4:90:02:27:96:28:4E:2D:8F:D6:0C:0E:A2:0C:3B:74\r\n"
    "a=setup:active\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Parses the trimmed Chromium answer and checks the values the host reads from it: credentials,
// the one fingerprint, the setup role, the single candidate with its port, the end-of-candidates
// flag, the BUNDLE mids, and per-section payload types, feedback, header extensions and SCTP
// values.
TEST(AnswerParser, ReadsWhatTheHostNeedsFromAChromiumAnswer) {
  auto answer = sdp::parse_answer(kChromiumAnswer);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->ice_ufrag, "Ab1/");
  EXPECT_EQ(answer->ice_pwd, "0123456789abcdefghijklmn");
  ASSERT_EQ(answer->fingerprints.size(), 1u);
  EXPECT_EQ(answer->fingerprints[0].algorithm, "sha-256");
  // The fingerprint line holds 32 colon-separated hex pairs, and each pair comes out as one byte
  // of the digest.
  EXPECT_EQ(answer->fingerprints[0].digest.size(), 32u);
  EXPECT_EQ(answer->setup, sdp::Setup::Active);
  ASSERT_EQ(answer->candidates.size(), 1u);
  EXPECT_EQ(answer->candidates[0].port, 46243);
  EXPECT_TRUE(answer->end_of_candidates);
  // The mids keep the order in which the a=group:BUNDLE line lists them.
  EXPECT_EQ(answer->bundle, (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(answer->media.size(), 2u);
  const auto& video = answer->media[0];
  EXPECT_EQ(video.mid, "0");
  EXPECT_EQ(video.payload_types, std::vector<std::uint8_t>{102});
  // Feedback is keyed by payload type, and each entry holds the text after the type, so
  // "a=rtcp-fb:102 nack pli" is stored under 102 as "nack pli".
  EXPECT_TRUE(video.rtcp_fb.at(102).contains("nack pli"));
  // Header extensions are keyed by URI and map to their id; the answer gives transport-cc id 3.
  EXPECT_EQ(video.extmap.at(std::string(sdp::kTransportCcUri)), 3);
  EXPECT_EQ(answer->media[1].sctp_port, 5000);
  EXPECT_EQ(answer->media[1].max_message_size, 262144u);
}

// Each case breaks one thing in the Chromium answer. parse_answer must then fail with exactly the
// given message, always of kind InvalidSdp.
TEST(AnswerParser, RejectsBrokenAnswersWithAClearError) {
  // Deletes every line that starts with `needle`, through its CRLF. The search restarts from the
  // beginning after each erase, so the credentials in both media sections go.
  auto without = [](std::string_view needle) {
    std::string text(kChromiumAnswer);
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle)) {
      text.erase(at, text.find("\r\n", at) + 2 - at);
    }
    return text;
  };
  // Replaces every occurrence. The search resumes after the inserted text, so a `to` that contains
  // `from` ("actpass" after "active") is not replaced again.
  auto replaced = [](std::string_view from, std::string_view to) {
    std::string text(kChromiumAnswer);
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // "9A:2B" becomes "9A:2", which leaves an odd hex run in the fingerprint. Payload type 1020
  // cannot fit the byte-wide payload_types. The 70000 appended bytes must trip the size check
  // before any line is read.
  const Case cases[] = {
      {"", "invalid answer: does not start with v=0"},
      {"hello world", "invalid answer: does not start with v=0"},
      {"v=0\r\n\x01garbage", "invalid answer: malformed line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", "invalid answer: no m-line"},
      {without("a=ice-ufrag"), "invalid answer: no ICE credentials"},
      {without("a=fingerprint"), "invalid answer: no DTLS fingerprint"},
      {replaced("a=setup:active", "a=setup:actpass"), "invalid answer: an answer's setup must be active or passive"},
      {replaced("sha-256 9A:2B", "sha-256 9A:2"), "invalid answer: fingerprint"},
      {replaced("typ host", "typ nothing"), "invalid answer: invalid candidate: type"},
      {replaced("a=rtpmap:102", "a=rtpmap:1020"), "invalid answer: rtpmap payload type"},
      {std::string(kChromiumAnswer) + std::string(70000, 'x'), "invalid answer: too large"},
  };
  for (const auto& c : cases) {
    auto answer = sdp::parse_answer(c.text);
    // ASSERT stops the test at the first case that parses, before error() is called on a value.
    ASSERT_FALSE(answer) << c.error;
    EXPECT_EQ(answer.error().to_string(), c.error);
    EXPECT_EQ(answer.error().kind(), ErrorKind::InvalidSdp);
  }
}

// Fills every OfferParams field, then checks that each listed line appears verbatim with its CRLF;
// only the order of the two m-lines is checked.
TEST(OfferWriter, BundlesOneSendonlyH264VideoLineAndTheDataLine) {
  sdp::OfferParams p;
  p.session_id = 42;
  p.session_version = 1;
  p.ice_ufrag = "ufragufragufragufragufra";
  p.ice_pwd = "passwordpasswordpasswordpassword";
  p.fingerprint = "sha-256 AB:CD";
  // The last two fields come out together as the line "a=msid:quillmere-host video".
  p.video = sdp::VideoOffer{"0", 1234, "cname", "quillmere-host", "video"};
  p.data_mid = "1";
  // Candidates are given without the "a=" prefix; the writer adds it, as the expected line shows.
  p.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"};
  p.end_of_candidates = true;
  const std::string offer = sdp::write_offer(p);
  for (std::string_view line : {
           "a=group:BUNDLE 0 1\r\n",
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n",
           "a=sendonly\r\n",
           "a=msid:quillmere-host video\r\n",
           "a=rtpmap:102 H264/90000\r\n",
           "a=rtcp-fb:102 nack\r\n",
           "a=rtcp-fb:102 nack pli\r\n",
           "a=rtcp-fb:102 transport-cc\r\n",
           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
           "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n",
           "a=setup:actpass\r\n",
           "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n",
           "a=end-of-candidates\r\n",
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
           "a=sctp-port:5000\r\n",
       }) {
    EXPECT_NE(offer.find(line), std::string::npos) << line;
  }
  // The video section must come before the data section, matching the mid order 0 then 1 in the
  // BUNDLE group.
  EXPECT_LT(offer.find("m=video"), offer.find("m=application"));
}

// format_candidate(parse_candidate(line)) must give back the line byte for byte. The formatter
// therefore keeps the field order and the optional generation, ufrag, raddr/rport and tcptype
// fields.
TEST(CandidateLine, ParsesAndFormatsBackTheSameLine) {
  for (std::string_view line : {
           "candidate:1467250027 1 udp 2122260223 127.0.0.1 46243 typ host generation 0 ufrag Ab1/",
           "candidate:842163049 1 udp 1677729535 203.0.113.7 40000 typ srflx raddr 192.168.1.20 rport 54321",
           "candidate:3 1 udp 41885439 127.0.0.1 50000 typ relay raddr 127.0.0.1 rport 3478",
           "candidate:4 1 tcp 1518280447 ::1 9 typ host tcptype active",
       }) {
    auto parsed = ice::parse_candidate(line);
    ASSERT_TRUE(parsed) << line << ": " << parsed.error().to_string();
    EXPECT_EQ(ice::format_candidate(*parsed), line);
  }
  // The parser also takes an "a=" prefix and a trailing CRLF, lowercases "UDP", maps prflx to
  // PeerReflexive and still parses with the network-id extension present.
  auto with_prefix = ice::parse_candidate("a=candidate:1 1 UDP 1 127.0.0.1 9 typ prflx network-id 3\r\n");
  ASSERT_TRUE(with_prefix);
  EXPECT_EQ(with_prefix->transport, "udp");
  EXPECT_EQ(with_prefix->type, CandidateType::PeerReflexive);
}

// Each line fails for one reason: empty input, no fields, no "candidate:" prefix, no "typ"
// keyword, component 0, an sctp transport, a priority of 2^32, ports 65536 and -1, a slash in the
// address, raddr with no value, srflx with raddr but no rport, or a foundation with bytes outside
// ASCII.
TEST(CandidateLine, RejectsMalformedLines) {
  for (std::string_view line : {
           "",
           "candidate:",
           "1 1 udp 1 127.0.0.1 9 typ host",
           "candidate:1 1 udp 1 127.0.0.1 9 host",
           "candidate:1 0 udp 1 127.0.0.1 9 typ host",
           "candidate:1 1 sctp 1 127.0.0.1 9 typ host",
           "candidate:1 1 udp 4294967296 127.0.0.1 9 typ host",
           "candidate:1 1 udp 1 127.0.0.1 65536 typ host",
           "candidate:1 1 udp 1 127.0.0.1 -1 typ host",
           "candidate:1 1 udp 1 bad/address 9 typ host",
           "candidate:1 1 udp 1 127.0.0.1 9 typ host raddr",
           "candidate:1 1 udp 1 127.0.0.1 9 typ srflx raddr 1.2.3.4",
           "candidate:f\xc3\xb6o 1 udp 1 127.0.0.1 9 typ host",
       }) {
    EXPECT_FALSE(ice::parse_candidate(line)) << line;
  }
}

// fe80 and febf count as link-local while fec0 does not, which bounds the IPv6 range at fe80::/10.
// Only 169.254 counts for IPv4, and a hostname is never link-local.
TEST(CandidateLine, KnowsLinkLocalAddresses) {
  EXPECT_TRUE(ice::is_link_local("169.254.1.2"));
  EXPECT_TRUE(ice::is_link_local("fe80::1"));
  EXPECT_TRUE(ice::is_link_local("febf::1"));
  EXPECT_FALSE(ice::is_link_local("fec0::1"));
  EXPECT_FALSE(ice::is_link_local("169.253.1.2"));
  EXPECT_FALSE(ice::is_link_local("127.0.0.1"));
  EXPECT_FALSE(ice::is_link_local("host.local"));
}

// Each init must map to the expected DCEP channel type, survive encode then parse unchanged, and
// be recovered by init_from.
TEST(Dcep, OpenForTheThreeChannelsRoundTripsWithTheirProperties) {
  struct Case {
    const char* label;
    DataChannelInit init;
    std::uint8_t type;
  };
  // ptr and audio share type 0x82 and differ only in lifetime (40 and 50), so the lifetime must
  // travel in the message itself for init_from to recover it.
  const Case cases[] = {
      {"ctrl", {}, 0x00},
      {"ptr", {.ordered = false, .max_packet_life_time = 40}, 0x82},
      {"audio", {.ordered = false, .max_packet_life_time = 50}, 0x82},
      {"rexmit", {.max_retransmits = 3}, 0x01},
  };
  for (const auto& c : cases) {
    const auto open = dcep::open_for(c.label, c.init);
    EXPECT_EQ(open.channel_type, c.type) << c.label;
    auto parsed = dcep::parse(dcep::encode(open));
    ASSERT_TRUE(parsed) << c.label;
    // std::get throws if parse gave back an Ack instead of an Open.
    const auto& back = std::get<dcep::Open>(*parsed);
    EXPECT_EQ(back, open);
    const auto init = dcep::init_from(back);
    EXPECT_EQ(init.ordered, c.init.ordered);
    EXPECT_EQ(init.max_packet_life_time, c.init.max_packet_life_time);
    EXPECT_EQ(init.max_retransmits, c.init.max_retransmits);
  }
  EXPECT_TRUE(std::holds_alternative<dcep::Ack>(*dcep::parse(dcep::encode(dcep::Ack{}))));
}

TEST(Dcep, RejectsTruncatedOrInconsistentMessages) {
  // Each bad message below is a copy of this encoded Open for "ctrl".
  auto open = dcep::encode(dcep::open_for("ctrl", {}));
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x07},
      std::vector<std::uint8_t>(open.begin(), open.end() - 1),
      [&] { auto b = open; b.push_back(0); return b; }(),
      [&] { auto b = open; b[1] = 0x05; return b; }(),
  };
  // One byte short and one trailing zero both fail, so parse needs the size to match exactly. Byte
  // 1, the channel type that open_for set to 0x00, is rewritten to 0x05.
  for (const auto& b : bad) EXPECT_FALSE(dcep::parse(b));
}

}  // namespace
}  // namespace quillmere_webrtc
