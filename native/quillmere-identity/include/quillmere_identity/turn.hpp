#pragma once
// TURN credentials the coordinator hands out for relayed media.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere_identity::turn {

struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a secret: never logged
  std::uint64_t ttl_secs = 0;
  std::optional<std::uint32_t> max_bitrate_kbps;  // cap for media relayed through TURN
};

}  // namespace quillmere_identity::turn
