/*
 * Handles the LAN session key: hex parsing and printing, a short id taken from its SHA-256, and
 * HMAC-SHA-256 tags over a purpose label and two length-prefixed fields, compared in constant
 * time. A process-wide registry holds authorized keys with expiry times, found by id, with a clock
 * that can be replaced.
 */
#include "quillmere_network/lan_auth.hpp"

#include "quillmere_base/ascii.hpp"
#include "quillmere_base/hex.hpp"
#include "quillmere_base/random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>
#include <vector>

namespace quillmere_network::lan_auth {

namespace {

// Shared with every viewer implementation; never change them.
constexpr std::string_view kAuthLabel = "quillmere-lan-auth";      // 18 bytes
constexpr std::string_view kOfferLabel = "quillmere-lan-offer";    // 19 bytes
constexpr std::string_view kAnswerLabel = "quillmere-lan-answer";  // 20 bytes
static_assert(kAuthLabel.size() == 18 && kOfferLabel.size() == 19 && kAnswerLabel.size() == 20);

// Either case; the error text says what was wrong.
std::expected<std::vector<std::uint8_t>, std::string> unhex(std::string_view text) {
  // Each byte needs two digits, so an odd count fails before any decoding.
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd number of digits"));
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = quillmere_base::hex::digit_value(text[i]), lo = quillmere_base::hex::digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the first bad digit's index in the text, e.g. "0g" gives position 1.
      return std::unexpected(fmt::format("invalid character at position {}", hi < 0 ? i : i + 1));
    }
    out[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Prefixes each field with its length as 8 big-endian bytes so field boundaries are unambiguous:
// "ab" becomes 00 00 00 00 00 00 00 02 61 62.
void append_field(std::vector<std::uint8_t>& message, std::string_view field) {
  std::uint64_t length = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(length >> shift));
  message.insert(message.end(), field.begin(), field.end());
}

// Authorized keys, each with the time it expires.
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<SessionKey, quillmere_base::Clock::TimePoint>> keys;
  std::shared_ptr<quillmere_base::Clock> clock = quillmere_base::Clock::system();
};

Registry& keys_registry() {
  static Registry registry;
  return registry;
}

}  // namespace

std::string_view mac_label(MacPurpose purpose) {
  switch (purpose) {
    case MacPurpose::Auth: return kAuthLabel;
    case MacPurpose::Offer: return kOfferLabel;
    case MacPurpose::Answer: return kAnswerLabel;
  }
  // Reached only for a value outside the enum's named cases.
  return kAuthLabel;
}

SessionKey SessionKey::generate() {
  std::array<std::uint8_t, kBytes> bytes{};
  quillmere_base::secure_random(bytes);
  return SessionKey(bytes);
}

std::expected<SessionKey, std::string> SessionKey::from_hex(std::string_view text) {
  // Surrounding whitespace is trimmed; the text must decode to exactly kBytes bytes.
  auto bytes = unhex(quillmere_base::ascii::trim(text));
  if (!bytes) return std::unexpected("session key: " + bytes.error());
  if (bytes->size() != kBytes) return std::unexpected(fmt::format("session key must be {} bytes", kBytes));
  std::array<std::uint8_t, kBytes> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return SessionKey(key);
}

std::string SessionKey::to_hex() const { return quillmere_base::hex::lower(bytes_); }

// The id is the first 8 bytes of the key's SHA-256, as 16 lowercase hex characters.
std::string SessionKey::id() const {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes_.data(), bytes_.size(), digest, &length, EVP_sha256(), nullptr);
  return quillmere_base::hex::lower(std::span<const std::uint8_t>(digest, 8));
}

SessionKey::Mac SessionKey::mac(MacPurpose purpose, std::string_view first, std::string_view second) const {
  std::vector<std::uint8_t> message;
  // 24 covers three 8-byte length prefixes and 20 the longest label.
  message.reserve(24 + 20 + first.size() + second.size());
  append_field(message, mac_label(purpose));
  append_field(message, first);
  append_field(message, second);
  Mac out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), bytes_.data(), static_cast<int>(bytes_.size()), message.data(), message.size(), out.data(),
       &length);
  return out;
}

std::string SessionKey::tag(MacPurpose purpose, std::string_view first, std::string_view second) const {
  Mac m = mac(purpose, first, second);
  return quillmere_base::hex::lower(m);
}

bool SessionKey::verify(MacPurpose purpose, std::string_view first, std::string_view second,
                        std::string_view tag_text) const {
  auto received = unhex(tag_text);
  // Malformed hex or a wrong length is rejected before any MAC is computed; either hex case is
  // accepted.
  if (!received || received->size() != std::tuple_size_v<Mac>) return false;
  Mac expected = mac(purpose, first, second);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(expected.data(), received->data(), expected.size()) == 0;
}

std::string SessionKey::debug_string() const { return "SessionKey(" + id() + ")"; }

void authorize_session_key(const SessionKey& key, std::chrono::nanoseconds ttl) {
  auto& r = keys_registry();
  std::lock_guard lock(r.mutex);
  const auto now = r.clock->now();
  // Drops expired entries and any earlier copy of this key, so authorizing again renews its
  // expiry.
  std::erase_if(r.keys, [&](const auto& entry) { return entry.second <= now || entry.first == key; });
  r.keys.emplace_back(key, now + ttl);
}

std::optional<SessionKey> authorized_key(std::string_view id) {
  auto& r = keys_registry();
  std::lock_guard lock(r.mutex);
  const auto now = r.clock->now();
  for (const auto& [key, expiry] : r.keys) {
    // An entry whose expiry equals now counts as expired, matching the erase rule above.
    if (expiry > now && key.id() == id) return key;
  }
  return std::nullopt;
}

void revoke_session_keys() {
  auto& r = keys_registry();
  std::lock_guard lock(r.mutex);
  r.keys.clear();
}

std::string new_nonce() {
  // 16 random bytes give a 32-character hex nonce.
  std::uint8_t bytes[16];
  quillmere_base::secure_random(bytes);
  return quillmere_base::hex::lower(bytes);
}

namespace registry {

void set_clock(std::shared_ptr<quillmere_base::Clock> clock) {
  auto& r = keys_registry();
  std::lock_guard lock(r.mutex);
  // Passing nullptr restores the system clock.
  r.clock = clock ? std::move(clock) : quillmere_base::Clock::system();
}

std::size_t size() {
  auto& r = keys_registry();
  std::lock_guard lock(r.mutex);
  return r.keys.size();
}

}  // namespace registry

}  // namespace quillmere_network::lan_auth
