/*
 * Wraps libsrtp2 for one connection. from_dtls_export splits the DTLS exporter block into a
 * key-and-salt per direction, and create checks their lengths and builds two libsrtp contexts from
 * them: outbound from the local half, inbound from the remote half. The four protect and unprotect
 * calls share transform, which grows the buffer, runs libsrtp under that context's own mutex and
 * trims to the length libsrtp reports. Because each direction has its own context and mutex,
 * sending and receiving never wait on each other.
 */
#include "media/srtp.hpp"

#include <srtp2/srtp.h>

#include <cstring>
#include <string>

namespace quillmere_webrtc::media {

using quillmere_base::fail;

namespace {

// The message carries libsrtp's numeric status so a failure can be matched to the library's status
// codes.
RtpError srtp_error(const char* what, srtp_err_status_t status) {
  return {RtpError::Kind::Srtp, std::string(what) + " (libsrtp status " + std::to_string(status) + ")"};
}

struct ProfileSizes {
  std::size_t key;
  std::size_t salt;
};

// Both profiles use a 16-byte master key; only the salt differs, 12 bytes for GCM and 14 for
// AES-CM.
ProfileSizes sizes(SrtpProfile profile) {
  return profile == SrtpProfile::AeadAes128Gcm ? ProfileSizes{16, 12} : ProfileSizes{16, 14};
}

// The function-local static runs srtp_init once, on the first call, and every later call returns
// that same status, so a failed init fails every create.
srtp_err_status_t library_ready() {
  static const srtp_err_status_t status = srtp_init();
  return status;
}

}  // namespace

struct SrtpSession::Context {
  std::mutex mutex;  // a libsrtp context is not safe for concurrent use
  srtp_t ctx = nullptr;
  ~Context() {
    if (ctx) srtp_dealloc(ctx);
  }
};

// The block holds both sides' key and salt: 2 * (16 + 14) = 60 bytes for AES-CM, 2 * (16 + 12) =
// 56 for GCM.
std::size_t SrtpKeys::export_length(SrtpProfile profile) {
  const auto s = sizes(profile);
  return 2 * (s.key + s.salt);
}

RtpResult<SrtpKeys> SrtpKeys::from_dtls_export(SrtpProfile profile, std::span<const std::uint8_t> material,
                                               bool local_is_client) {
  const auto s = sizes(profile);
  if (material.size() != export_length(profile)) {
    return fail(RtpError{RtpError::Kind::Srtp, "keying material of the wrong length"});
  }
  // For AES-CM the client takes key bytes 0..15 and salt bytes 32..45; the server takes key bytes
  // 16..31 and salt bytes 46..59.
  auto key_salt = [&](bool client) {
    std::vector<std::uint8_t> out;
    const auto key = material.subspan(client ? 0 : s.key, s.key);
    const auto salt = material.subspan(2 * s.key + (client ? 0 : s.salt), s.salt);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), salt.begin(), salt.end());
    return out;
  };
  // The local half is the one matching our DTLS role, and the remote half is the other.
  return SrtpKeys{profile, key_salt(local_is_client), key_salt(!local_is_client)};
}

SrtpSession::SrtpSession(std::unique_ptr<Context> outbound, std::unique_ptr<Context> inbound)
    : outbound_(std::move(outbound)), inbound_(std::move(inbound)) {}

SrtpSession::~SrtpSession() = default;

RtpResult<std::unique_ptr<SrtpSession>> SrtpSession::create(const SrtpKeys& keys) {
  if (auto status = library_ready(); status != srtp_err_status_ok) return fail(srtp_error("srtp_init", status));
  const auto s = sizes(keys.profile);
  const std::size_t length = s.key + s.salt;
  if (keys.local_key_salt.size() != length || keys.remote_key_salt.size() != length) {
    return fail(RtpError{RtpError::Kind::Srtp, "master key and salt of the wrong length"});
  }
  // Any profile other than GCM is keyed as AES-CM with SHA1-80.
  const srtp_profile_t profile =
      keys.profile == SrtpProfile::AeadAes128Gcm ? srtp_profile_aead_aes_128_gcm : srtp_profile_aes128_cm_sha1_80;

  auto make = [&](const std::vector<std::uint8_t>& key_salt, srtp_ssrc_type_t direction)
      -> RtpResult<std::unique_ptr<Context>> {
    srtp_policy_t policy;
    // Zeroing leaves every policy field not set below at zero or null.
    std::memset(&policy, 0, sizeof(policy));
    srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, profile);
    srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, profile);
    // An "any" SSRC policy lets one context serve every stream in its direction without adding
    // streams one by one.
    policy.ssrc.type = direction;
    std::vector<std::uint8_t> key(key_salt);  // libsrtp takes a non-const pointer
    policy.key = key.data();
    policy.window_size = 1024;
    // NACKed packets go out again with their original sequence number.
    policy.allow_repeat_tx = 1;
    auto context = std::make_unique<Context>();
    if (auto status = srtp_create(&context->ctx, &policy); status != srtp_err_status_ok) {
      // Cleared so ~Context does not hand srtp_dealloc a context that was never created.
      context->ctx = nullptr;
      return fail(srtp_error("srtp_create", status));
    }
    return context;
  };
  auto outbound = make(keys.local_key_salt, ssrc_any_outbound);
  if (!outbound) return fail(outbound.error());
  // If this fails, the outbound context already made is released when `outbound` goes out of
  // scope.
  auto inbound = make(keys.remote_key_salt, ssrc_any_inbound);
  if (!inbound) return fail(inbound.error());
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(*outbound), std::move(*inbound)));
}

namespace {

template <class Fn>
RtpResult<void> transform(std::mutex& mutex, srtp_t ctx, std::vector<std::uint8_t>& packet, std::size_t room,
                          Fn fn, const char* what) {
  // libsrtp takes the length as an int, so the grown buffer must still fit in INT32_MAX.
  if (packet.size() > static_cast<std::size_t>(INT32_MAX) - room) {
    return fail(RtpError::malformed("packet too large"));
  }
  const std::size_t original = packet.size();
  // The extra room gives protect space for the trailer; libsrtp is told only the original length
  // and writes the new one back into `length`.
  packet.resize(original + room);
  int length = static_cast<int>(original);
  srtp_err_status_t status;
  {
    std::lock_guard lock(mutex);
    status = fn(ctx, packet.data(), &length);
  }
  if (status != srtp_err_status_ok) {
    // On failure the buffer goes back to its original size, and its contents may have been
    // altered.
    packet.resize(original);
    return fail(srtp_error(what, status));
  }
  packet.resize(static_cast<std::size_t>(length));
  return {};
}

}  // namespace

RtpResult<void> SrtpSession::protect_rtp(std::vector<std::uint8_t>& packet) {
  return transform(outbound_->mutex, outbound_->ctx, packet, SRTP_MAX_TRAILER_LEN, srtp_protect, "protect RTP");
}

RtpResult<void> SrtpSession::protect_rtcp(std::vector<std::uint8_t>& packet) {
  // Four more bytes than RTP make room for the SRTCP index word that precedes the authentication
  // tag.
  return transform(outbound_->mutex, outbound_->ctx, packet, SRTP_MAX_TRAILER_LEN + 4, srtp_protect_rtcp,
                   "protect RTCP");
}

RtpResult<void> SrtpSession::unprotect_rtp(std::vector<std::uint8_t>& packet) {
  // Shorter input is rejected before it reaches libsrtp.
  if (packet.size() < kRtpFixedHeaderSize) return fail(RtpError::malformed("shorter than an RTP header"));
  return transform(inbound_->mutex, inbound_->ctx, packet, 0, srtp_unprotect, "unprotect RTP");
}

RtpResult<void> SrtpSession::unprotect_rtcp(std::vector<std::uint8_t>& packet) {
  // Eight bytes cover the RTCP common header plus the sender SSRC.
  if (packet.size() < 8) return fail(RtpError::malformed("shorter than an RTCP header"));
  return transform(inbound_->mutex, inbound_->ctx, packet, 0, srtp_unprotect_rtcp, "unprotect RTCP");
}

}  // namespace quillmere_webrtc::media
