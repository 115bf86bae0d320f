#pragma once
// The coordinator's view of a device: its list entries and registration answer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_identity/uuid.hpp"

namespace quillmere_identity::device {

enum class Platform : std::uint8_t { Macos, Windows, Linux, Ios, Android };
std::string_view platform_name(Platform platform);  // "macos", "windows", "linux", "ios", "android"

// The platform this build runs on.
inline constexpr Platform kThisPlatform = Platform::Linux;

// One device of the account. `platform` is whatever text the coordinator
// sends; `last_seen_at` is UTC.
struct DeviceInfo {
  Uuid id;
  std::string display_name;
  std::string platform;
  std::string public_key;
  std::string role;
  std::optional<std::chrono::sys_seconds> last_seen_at;
  bool online = false;
  bool operator==(const DeviceInfo&) const = default;
};

// The registration answer has the same shape.
using RegisterDeviceResponse = DeviceInfo;

// The stored device key kind this version creates.
inline constexpr std::string_view kDeviceKeyVersion = "ed25519-v1";

}  // namespace quillmere_identity::device
