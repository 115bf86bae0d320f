/*
 * Generates a throwaway P-256 certificate authority and a server certificate signed by it with
 * OpenSSL, keeping all three PEM texts in memory. make_cert builds either a self-signed CA
 * certificate or a serverAuth leaf carrying the requested subject alternative names. The CA
 * certificate is also written to a fresh temporary directory, which the destructor removes.
 */
#include "fake_coordinator/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace fake_coordinator {
namespace {

// Deleters that let unique_ptr free OpenSSL keys and certificates on every exit path, including
// the exceptions thrown by check.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
  // Single-call EC key generation on the P-256 curve; a null result makes check throw.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// The context names the issuer so that the authority key identifier can be taken from the issuer's
// subject key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
               const std::string& names = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // names is passed as OpenSSL extension config text, taken from server_names.
    add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

// Serialises through a memory BIO and copies out exactly the written length.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

}  // namespace

std::shared_ptr<const TestCa> TestCa::generate(const std::string& server_names) {
  // The serial persists across calls, so each certificate generated in the process gets a distinct
  // number.
  static long serial = 1;
  Key ca_key = make_key();
  Cert ca_cert = make_cert(ca_key.get(), "Quillmere Test CA", serial++, nullptr, nullptr);
  Key server_key = make_key();
  Cert server_cert = make_cert(server_key.get(), "localhost", serial++, ca_cert.get(), ca_key.get(), server_names);

  std::shared_ptr<TestCa> ca(new TestCa());
  ca->ca_pem_ = pem_of(ca_cert.get());
  ca->cert_pem_ = pem_of(server_cert.get());
  ca->key_pem_ = pem_of(server_key.get());

  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the pattern string
  // becomes the directory's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-ca-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  ca->dir_ = pattern;
  ca->ca_file_ = ca->dir_ / "ca.pem";
  std::ofstream(ca->ca_file_) << ca->ca_pem_;
  return ca;
}

// Removal errors are ignored so that destruction never throws.
TestCa::~TestCa() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace fake_coordinator
