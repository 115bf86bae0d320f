#pragma once
// A self-signed ECDSA P-256 certificate, fresh for every peer connection; the
// SDP carries its SHA-256 fingerprint.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "quillmere_webrtc/error.hpp"
#include "sdp/sdp.hpp"

namespace quillmere_webrtc::dtls {

class Certificate {
 public:
  static Result<std::shared_ptr<Certificate>> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }
  const std::string& fingerprint() const { return fingerprint_; }  // "sha-256 AB:CD:…"

 private:
  Certificate() = default;
  X509* x509_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string fingerprint_;
};

// The certificate's digest under the named algorithm ("sha-256", "sha-1", …);
// none for an algorithm we do not know.
std::optional<sdp::Fingerprint> fingerprint_of(X509* certificate, const std::string& algorithm);

}  // namespace quillmere_webrtc::dtls
