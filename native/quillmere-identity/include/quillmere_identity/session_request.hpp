#pragma once
// Presence helpers: the acknowledgement test and the token's percent-encoding.
#include <chrono>
#include <string>
#include <string_view>

namespace quillmere_identity::session_request {

// True for a JSON object whose "type" is the JSON string "ack".
bool is_presence_ack(std::string_view text);

// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper case).
std::string urlencoding_encode(std::string_view text);

// The presence connection's timing. Tests scale it down; the text of the
// silence error always names the production limit.
struct PresenceTiming {
  std::chrono::milliseconds heartbeat_period{15'000};
  std::chrono::milliseconds silence_limit{45'000};  // dead when nothing was heard for this long at a tick
};

inline constexpr std::string_view kSilenceMessage = "no reply from the coordinator for 45s";

}  // namespace quillmere_identity::session_request
