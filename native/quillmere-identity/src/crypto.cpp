/*
 * Keeps an Ed25519 device key as its 32-byte seed and signs with it through OpenSSL's EVP
 * interface. The seed comes either from secure random bytes or from a stored standard base64
 * string. The constructor derives the public key at once, and the process aborts if OpenSSL cannot
 * do so. Each signature rebuilds the EVP key from the seed, so the seed and public key are the
 * only state held. The seed is wiped with OPENSSL_cleanse on destruction, as are the temporary
 * buffers in generate and from_stored. A separate helper builds the newline-joined text that a
 * session answer signs.
 */
#include "quillmere_identity/crypto.hpp"

#include "quillmere_base/random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <ostream>

#include "text.hpp"

namespace quillmere_identity::crypto {
namespace {

// The build fails if the tag stops being 28 characters long; the tag is the first field of every
// session-respond message, so its length is part of what gets signed.
static_assert(kSessionRespondTag.size() == 28);

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds the private key from the raw seed; a null result on failure is left for each caller to
// check.
Pkey signing_key(const std::array<std::uint8_t, 32>& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// A failure of the primitive with a well-formed 32-byte seed means the crypto
// library itself is broken; there is nothing sensible to continue with.
[[noreturn]] void fatal(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

DeviceKeypair::DeviceKeypair(const std::array<std::uint8_t, 32>& seed) : seed_(seed) {
  Pkey key = signing_key(seed_);
  // In-out length: the buffer's capacity going in, the bytes OpenSSL wrote coming out, which must
  // be exactly 32.
  std::size_t length = public_key_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key_.data(), &length) != 1 || length != 32) {
    fatal("Ed25519 key derivation failed");
  }
}

DeviceKeypair::DeviceKeypair(const DeviceKeypair& other) = default;
DeviceKeypair& DeviceKeypair::operator=(const DeviceKeypair& other) = default;
// Copies are plain member copies, so each copy holds the seed and wipes its own when destroyed.
DeviceKeypair::~DeviceKeypair() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

DeviceKeypair DeviceKeypair::generate() {
  text::Bytes random = quillmere_base::secure_random(32);
  std::array<std::uint8_t, 32> seed{};
  std::copy(random.begin(), random.end(), seed.begin());
  // Wipes the random buffer once its bytes are in the seed array; the local array is wiped in the
  // same way after the constructor has copied it.
  OPENSSL_cleanse(random.data(), random.size());
  DeviceKeypair key(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

std::expected<DeviceKeypair, std::string> DeviceKeypair::from_stored(std::string_view stored) {
  auto bytes = text::base64_decode(text::trim(stored), text::Base64::Standard, true);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) {
    // A decoded value of the wrong length is still key material, so it is wiped before the error
    // returns.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::unexpected(std::string("device key must be 32 bytes"));
  }
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  DeviceKeypair key(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

std::string DeviceKeypair::public_key_base64() const {
  return text::base64_encode(public_key_, text::Base64::Standard, true);
}

std::string DeviceKeypair::private_key_base64() const {
  return text::base64_encode(seed_, text::Base64::Standard, true);
}

std::string DeviceKeypair::sign_base64(std::span<const std::uint8_t> message) const {
  // The EVP key is rebuilt from the seed on each call rather than kept, and is freed at return by
  // the deleter.
  Pkey key = signing_key(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 signatures are always 64 bytes; any other reported length is treated as a broken
  // library.
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 || length != 64) {
    fatal("signature operation failed");
  }
  return text::base64_encode(signature, text::Base64::Standard, true);
}

std::string DeviceKeypair::sign_base64(std::string_view message) const { return sign_base64(text::as_bytes(message)); }

std::string DeviceKeypair::debug_string() const {
  // Only the public key is shown, so printing a keypair through this or operator<< never writes
  // the seed.
  return "DeviceKeypair { public_key: \"" + public_key_base64() + "\", .. }";
}

std::ostream& operator<<(std::ostream& out, const DeviceKeypair& key) { return out << key.debug_string(); }

std::string session_respond_message(const Uuid& request_id, bool approved,
                                    const std::optional<std::string>& control_addr,
                                    const std::optional<std::string>& media_addr,
                                    const std::optional<std::string>& session_key) {
  // Fields are joined by newlines in a fixed order with no trailing newline; an absent address or
  // key becomes an empty field, so absent and empty values sign the same text.
  std::string out(kSessionRespondTag);
  out += '\n';
  out += request_id.to_string();
  out += '\n';
  out += approved ? "true" : "false";
  out += '\n';
  out += control_addr.value_or("");
  out += '\n';
  out += media_addr.value_or("");
  out += '\n';
  out += session_key.value_or("");
  return out;
}

}  // namespace quillmere_identity::crypto
