#pragma once
// The SDP the host speaks: the offer it writes (one bundled sendonly H.264
// video m-line and one data-channel m-line) and the viewer's answer it reads.
// The answer is outside input: the parser bounds and checks everything and
// returns a clear error for anything it cannot use.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ice/candidate.hpp"
#include "quillmere_webrtc/error.hpp"

namespace quillmere_webrtc::sdp {

inline constexpr std::uint8_t kH264PayloadType = 102;
inline constexpr std::uint8_t kMidExtensionId = 1;
inline constexpr std::uint8_t kTransportCcExtensionId = 3;
inline constexpr std::uint16_t kSctpPort = 5000;
inline constexpr std::uint32_t kMaxMessageSize = 262144;
inline constexpr std::string_view kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct VideoOffer {
  std::string mid;
  std::uint32_t ssrc = 0;
  std::string cname;
  std::string stream_id;
  std::string track_id;
};

struct OfferParams {
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint;  // "sha-256 AB:CD:…"
  std::optional<VideoOffer> video;
  std::string data_mid;
  std::vector<std::string> candidates;  // "candidate:…" lines of the bundled transport
  bool end_of_candidates = false;
};

std::string write_offer(const OfferParams& params);

enum class Setup { Active, Passive, ActPass };

struct Fingerprint {
  std::string algorithm;  // lower case: "sha-256"
  std::vector<std::uint8_t> digest;
};

// "sha-256 AB:CD:…" → algorithm and bytes.
Result<Fingerprint> parse_fingerprint(std::string_view value);
std::string format_fingerprint(const Fingerprint& fingerprint);

struct MediaAnswer {
  std::string kind;      // "video", "audio", "application", …
  std::uint16_t port = 0;  // 0: rejected
  std::string protocol;
  std::string mid;
  std::vector<std::uint8_t> payload_types;          // RTP m-lines: the format list
  std::map<std::uint8_t, std::string> rtpmap;       // payload type → "H264/90000"
  std::map<std::uint8_t, std::string> fmtp;
  std::map<std::uint8_t, std::set<std::string>> rtcp_fb;  // payload type → {"nack", "nack pli", …}
  std::map<std::string, std::uint8_t> extmap;       // URI → id
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint32_t> max_message_size;
};

struct Answer {
  std::string ice_ufrag, ice_pwd;
  std::vector<Fingerprint> fingerprints;  // every one listed must match the peer's certificate
  Setup setup = Setup::Active;
  std::vector<ice::Candidate> candidates;
  bool end_of_candidates = false;
  std::vector<std::string> bundle;
  std::vector<MediaAnswer> media;
};

Result<Answer> parse_answer(std::string_view text);

}  // namespace quillmere_webrtc::sdp
