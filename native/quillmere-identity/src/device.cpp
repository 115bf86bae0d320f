// The device key in the store and the device's registration with the coordinator.
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "async_mutex.hpp"
#include "json_decode.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_identity/auth.hpp"
#include "text.hpp"

namespace quillmere_identity::device {

// An enum value outside the five cases falls back to linux.
std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::Macos: return "macos";
    case Platform::Windows: return "windows";
    case Platform::Linux: return "linux";
    case Platform::Ios: return "ios";
    case Platform::Android: return "android";
  }
  return "linux";
}

namespace {

const quillmere_base::log::Logger log{"quillmere_identity::device"};
using json_decode::Decoded;
using json_decode::Json;

// Reads exactly count decimal digits from pos. Returns false if they run past the end or any is
// not a digit, leaving value partly built. For "2024-05", pos 0 with count 4 gives 2024.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// An RFC 3339 date-time ("2024-05-01T10:00:00Z", "…T19:00:00.5+09:00") in UTC,
// whole seconds.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The shortest accepted form is YYYY-MM-DDThh:mm:ssZ, 20 characters; the year is read before the
  // size check, but digits itself refuses a text under four characters. The date separator may be
  // T, t or a space.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  // Fractional seconds need at least one digit and are dropped, so 00.5 and 00.999 both become
  // second 0.
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // An offset must be written in full as +hh:mm or -hh:mm; the test on pos + 3 keeps the colon
    // check inside the text.
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Positive east of UTC: +09:00 gives 540 and -05:30 gives -330.
    offset_minutes = (text[pos] == '+' ? 1 : -1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Characters after the offset are refused. Second 60, which RFC 3339 allows, simply rolls into
  // the next minute.
  if (pos != text.size() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Catches impossible dates such as 2023-02-29 or month 13, which year_month_day can hold but
  // marks as not ok.
  if (!date.ok()) return std::nullopt;
  // Subtracting the offset converts local time to UTC: 19:00 at +09:00 becomes 19:00 minus 540
  // minutes, 10:00 the same day. A negative minute count borrows from the hour and day.
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute - offset_minutes} +
         std::chrono::seconds{second};
}

// Fails on the first bad member with its message, checking id, then the four text fields, then
// last_seen_at, then online.
Decoded<DeviceInfo> decode_device(const Json& object) {
  if (!object.is_object()) return std::unexpected(std::string("expected a device object"));
  DeviceInfo info;
  auto id = json_decode::string_member(object, "id");
  if (!id) return std::unexpected(id.error());
  auto uuid = Uuid::parse(*id);
  if (!uuid) return std::unexpected("invalid \"id\": " + uuid.error());
  info.id = *uuid;
  // Each pair links a member name to the DeviceInfo field it fills.
  for (auto [name, field] : {std::pair{"display_name", &info.display_name}, std::pair{"platform", &info.platform},
                             std::pair{"public_key", &info.public_key}, std::pair{"role", &info.role}}) {
    auto value = json_decode::string_member(object, name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto seen = json_decode::optional_string_member(object, "last_seen_at");
  if (!seen) return std::unexpected(seen.error());
  // When the optional reader yields no string, last_seen_at stays empty; a string that does not
  // parse rejects the whole device.
  if (*seen) {
    info.last_seen_at = parse_rfc3339(**seen);
    if (!info.last_seen_at) return std::unexpected(std::string("invalid \"last_seen_at\": not an RFC 3339 date-time"));
  }
  auto online = json_decode::bool_member(object, "online");
  if (!online) return std::unexpected(online.error());
  info.online = *online;
  return info;
}

}  // namespace
}  // namespace quillmere_identity::device

namespace quillmere_identity::auth {
namespace asio = boost::asio;
using client::Method;
using device::DeviceInfo;
using device::RegisterDeviceResponse;

// Refuses the stored key until device_key_version matches the current version, so this method
// never hands out a key stored without that marker. A missing key reads as not logged in, and an
// unreadable one as an invalid response.
Result<crypto::DeviceKeypair> AuthSession::device_keypair() const {
  auto version = store_->get("device_key_version");
  if (!version) return std::unexpected(version.error());
  if (*version != device::kDeviceKeyVersion) {
    return std::unexpected(
        IdentityError::session_request_failed("device key not upgraded yet \u2014 register this device first"));
  }
  auto stored = store_->get("device_private_key");
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(IdentityError::not_logged_in());
  auto key = crypto::DeviceKeypair::from_stored(**stored);
  if (!key) return std::unexpected(IdentityError::invalid_response(key.error()));
  return std::move(*key);
}

Result<std::optional<Uuid>> AuthSession::local_device_id() const {
  auto stored = store_->get("device_id");
  if (!stored) return std::unexpected(stored.error());
  // An absent id yields an empty optional, while one that does not parse as a UUID is an error.
  if (!*stored) return std::optional<Uuid>{};
  auto id = Uuid::parse(**stored);
  if (!id) return std::unexpected(IdentityError::invalid_response(id.error()));
  return std::optional<Uuid>{*id};
}

// A non-success status becomes an api error carrying the status and body. A body that is not a
// JSON array, or any element that does not decode, fails the whole listing.
asio::awaitable<Result<std::vector<DeviceInfo>>> AuthSession::list_devices() const {
  auto response = co_await authorised(Method::Get, "/devices");
  if (!response) co_return std::unexpected(response.error());
  if (!response->success()) co_return std::unexpected(IdentityError::api(response->status, response->body));
  auto json = json_decode::parse(response->body);
  if (!json) co_return std::unexpected(IdentityError::http(json_decode::body_error(json.error())));
  if (!json->is_array()) co_return std::unexpected(IdentityError::http(json_decode::body_error("expected a JSON array")));
  std::vector<DeviceInfo> devices;
  for (const auto& element : *json) {
    auto info = device::decode_device(element);
    if (!info) co_return std::unexpected(IdentityError::http(json_decode::body_error(info.error())));
    devices.push_back(std::move(*info));
  }
  co_return devices;
}

asio::awaitable<Result<void>> AuthSession::revoke_device(const Uuid& id) const {
  auto response = co_await authorised(Method::Delete, "/devices/" + id.to_string());
  if (!response) co_return std::unexpected(response.error());
  if (!response->success()) co_return std::unexpected(IdentityError::api(response->status, response->body));
  co_return Result<void>{};
}

asio::awaitable<Result<RegisterDeviceResponse>> AuthSession::register_this_device(std::string_view display_name,
                                                                                  device::Platform platform,
                                                                                  std::string_view role) const {
  // The guard is held across the whole registration, so concurrent calls run one after another and
  // cannot each generate and store a different key.
  auto guard = co_await registration_lock_->lock();
  co_return co_await register_serialised(display_name, platform, role);
}

asio::awaitable<Result<RegisterDeviceResponse>> AuthSession::register_serialised(std::string_view display_name,
                                                                                 device::Platform platform,
                                                                                 std::string_view role) const {
  // A stored key is used only under the current key version; otherwise it counts as absent and is
  // replaced below.
  std::optional<crypto::DeviceKeypair> key;
  auto version = store_->get("device_key_version");
  if (!version) co_return std::unexpected(version.error());
  if (*version == device::kDeviceKeyVersion) {
    auto stored = store_->get("device_private_key");
    if (!stored) co_return std::unexpected(stored.error());
    if (*stored) {
      auto loaded = crypto::DeviceKeypair::from_stored(**stored);
      if (!loaded) co_return std::unexpected(IdentityError::invalid_response(loaded.error()));
      key = std::move(*loaded);
    }
  }

  if (!key) {
    auto legacy = local_device_id();
    if (!legacy) co_return std::unexpected(legacy.error());
    if (*legacy) {
      // Registered with a key this host no longer has: take it off the
      // account, whatever the coordinator answers, and start afresh.
      if (auto revoked = co_await revoke_device(**legacy); !revoked) {
        // The error carries the coordinator's answer body: escaped and bounded like any peer text.
        device::log.warn("could not revoke legacy device {}: {}", (*legacy)->to_string(),
                         quillmere_base::log::peer_text(revoked.error().to_string(), 256));
      }
      // The id leaves the store even when revocation failed; only a store failure stops the
      // registration here.
      if (auto removed = store_->remove("device_id"); !removed) co_return std::unexpected(removed.error());
    }
    // The key is written before the version marker. If writing the marker fails, device_keypair
    // still refuses the key and the next registration replaces it.
    key = crypto::DeviceKeypair::generate();
    if (auto done = store_->set("device_private_key", key->private_key_base64()); !done) {
      co_return std::unexpected(done.error());
    }
    if (auto done = store_->set("device_key_version", device::kDeviceKeyVersion); !done) {
      co_return std::unexpected(done.error());
    }
  }

  // A stored id that parses is checked against the coordinator's list, and a listing with the same
  // public key is returned without a new registration. An unparsable id, an id not listed, or one
  // listed with another key all fall through to register.
  const std::string public_key = key->public_key_base64();
  auto stored_id = store_->get("device_id");
  if (!stored_id) co_return std::unexpected(stored_id.error());
  if (*stored_id) {
    if (auto id = Uuid::parse(**stored_id)) {
      auto devices = co_await list_devices();
      if (!devices) co_return std::unexpected(devices.error());
      for (const DeviceInfo& listed : *devices) {
        if (listed.id != *id) continue;
        // The coordinator must hold this host's current key, or it could not
        // check the signed answers; a stale key means registering again.
        if (listed.public_key == public_key) co_return listed;
        device::log.info("device {} is listed with another public key; registering again", id->to_string());
        break;
      }
    }
  }

  // The display name is trimmed before it is sent; role is sent unchanged.
  auto body = compact_json(nlohmann::json{{"display_name", std::string(text::trim(display_name))},
                                          {"platform", std::string(device::platform_name(platform))},
                                          {"public_key", public_key},
                                          {"role", std::string(role)}});
  if (!body) co_return std::unexpected(body.error());
  auto response = co_await authorised(Method::Post, "/devices/register", std::move(*body));
  if (!response) co_return std::unexpected(response.error());
  if (!response->success()) co_return std::unexpected(IdentityError::api(response->status, response->body));
  auto json = json_decode::parse(response->body);
  if (!json) co_return std::unexpected(IdentityError::http(json_decode::body_error(json.error())));
  auto registered = device::decode_device(*json);
  if (!registered) co_return std::unexpected(IdentityError::http(json_decode::body_error(registered.error())));
  // The new id is stored only once the answer decodes as a device.
  if (auto done = store_->set("device_id", registered->id.to_string()); !done) co_return std::unexpected(done.error());
  co_return std::move(*registered);
}

}  // namespace quillmere_identity::auth
