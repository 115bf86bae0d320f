/*
 * Makes a fresh self-signed ECDSA P-256 certificate for each call, signs it with SHA-256 and
 * stores its formatted SHA-256 fingerprint. fingerprint_of hashes a certificate under a named
 * algorithm; generate uses it for our own fingerprint, and the DTLS layer uses it to check the
 * peer's. The Certificate owns its raw OpenSSL key and X509 and frees both in its destructor.
 */
#include "dtls/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/rand.h>

namespace quillmere_webrtc::dtls {

Result<std::shared_ptr<Certificate>> Certificate::generate() {
  auto fail = [](const char* what) {
    return std::unexpected(WebrtcError(ErrorKind::Dtls, std::string("certificate: ") + what));
  };
  // The constructor is private, so make_shared cannot be used; once the shared_ptr owns the
  // object, every early failure return frees whatever key or X509 was already made.
  std::shared_ptr<Certificate> cert(new Certificate());
  cert->key_ = EVP_EC_gen("P-256");
  if (!cert->key_) return fail("key generation failed");
  cert->x509_ = X509_new();
  if (!cert->x509_) return fail("allocation failed");

  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(cert->x509_, 2);
  BIGNUM* serial = BN_new();
  // With 63 random bits the serial is non-negative and fits in eight bytes.
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert->x509_));
  BN_free(serial);
  // Valid from one day back to 30 days ahead, so a peer whose clock runs slightly behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert->x509_), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert->x509_), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert->x509_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillmere"), -1, -1, 0);
  // An issuer equal to the subject, signed with its own key, makes the certificate self-signed.
  X509_set_issuer_name(cert->x509_, name);
  X509_set_pubkey(cert->x509_, cert->key_);
  if (X509_sign(cert->x509_, cert->key_, EVP_sha256()) <= 0) return fail("signing failed");

  auto fp = fingerprint_of(cert->x509_, "sha-256");
  if (!fp) return fail("fingerprint failed");
  cert->fingerprint_ = sdp::format_fingerprint(*fp);
  return cert;
}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

// Maps the SDP algorithm name to a digest. An unknown name or a null certificate gives none. For
// example, "sha-256" yields a 32-byte digest.
std::optional<sdp::Fingerprint> fingerprint_of(X509* certificate, const std::string& algorithm) {
  const EVP_MD* md = nullptr;
  if (algorithm == "sha-1") md = EVP_sha1();
  else if (algorithm == "sha-224") md = EVP_sha224();
  else if (algorithm == "sha-256") md = EVP_sha256();
  else if (algorithm == "sha-384") md = EVP_sha384();
  else if (algorithm == "sha-512") md = EVP_sha512();
  if (!md || !certificate) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(certificate, md, digest, &len) != 1) return std::nullopt;
  return sdp::Fingerprint{algorithm, std::vector<std::uint8_t>(digest, digest + len)};
}

}  // namespace quillmere_webrtc::dtls
