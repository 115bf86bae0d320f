#pragma once
// SRTP and SRTCP (RFC 3711) over libsrtp2, keyed from the DTLS-SRTP export
// (RFC 5764). One session per connection: an outbound context for what we
// send and an inbound one for what the peer sends.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "quillmere_webrtc/rtp.hpp"

namespace quillmere_webrtc::media {

enum class SrtpProfile : std::uint8_t {
  Aes128CmHmacSha1_80,  // SRTP_AES128_CM_SHA1_80
  AeadAes128Gcm,        // SRTP_AEAD_AES_128_GCM
};

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::Aes128CmHmacSha1_80;
  std::vector<std::uint8_t> local_key_salt;   // master key then master salt, for what we send
  std::vector<std::uint8_t> remote_key_salt;  // for what the peer sends

  // Splits the "EXTRACTOR-dtls_srtp" block (client key, server key, client
  // salt, server salt); the DTLS client's half protects what the client sends.
  static RtpResult<SrtpKeys> from_dtls_export(SrtpProfile profile, std::span<const std::uint8_t> material,
                                              bool local_is_client);
  // Bytes of keying material to export for the profile.
  static std::size_t export_length(SrtpProfile profile);
};

class SrtpSession {
 public:
  static RtpResult<std::unique_ptr<SrtpSession>> create(const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Each transforms the packet in place; `packet` grows by the trailer or shrinks by it.
  RtpResult<void> protect_rtp(std::vector<std::uint8_t>& packet);
  RtpResult<void> protect_rtcp(std::vector<std::uint8_t>& packet);
  RtpResult<void> unprotect_rtp(std::vector<std::uint8_t>& packet);
  RtpResult<void> unprotect_rtcp(std::vector<std::uint8_t>& packet);

 private:
  struct Context;
  SrtpSession(std::unique_ptr<Context> outbound, std::unique_ptr<Context> inbound);
  std::unique_ptr<Context> outbound_;
  std::unique_ptr<Context> inbound_;
};

}  // namespace quillmere_webrtc::media
