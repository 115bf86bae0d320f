#pragma once
// A certificate authority made up for one test run (OpenSSL, EC P-256): its own
// self-signed CA certificate and one server certificate it signed for
// "localhost", 127.0.0.1 and ::1. Clients trust it through ca_file() (for
// example SSL_CERT_FILE) or ca_pem(); a client that trusts another CA fails.
#include <filesystem>
#include <memory>
#include <string>

namespace fake_coordinator {

class TestCa {
 public:
  // `server_names`: the server certificate's subjectAltName (a test of the
  // host-name check names another host). Throws std::runtime_error when OpenSSL
  // cannot make the keys or certificates.
  static std::shared_ptr<const TestCa> generate(const std::string& server_names = "DNS:localhost,IP:127.0.0.1,IP:::1");
  ~TestCa();

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& cert_pem() const { return cert_pem_; }  // the server's, signed by the CA
  const std::string& key_pem() const { return key_pem_; }    // the server's private key
  // The CA certificate as a PEM file in a private temporary folder (removed with the TestCa).
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  TestCa() = default;
  std::string ca_pem_, cert_pem_, key_pem_;
  std::filesystem::path dir_, ca_file_;
};

}  // namespace fake_coordinator
