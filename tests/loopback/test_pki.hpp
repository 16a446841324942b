#pragma once

// Certificates for the loopback services, made afresh by each test process
// (OpenSSL): a CA, a leaf it signed for 127.0.0.1 and localhost, a leaf it
// signed for another name only, and a self-signed leaf for 127.0.0.1 that
// nothing trusts. Keys stay in memory; only the CA certificate is written
// to a file, for the client to trust.

#include <filesystem>
#include <string>

namespace tovarindle::loopback {

struct CertifiedKey {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestPki {
 public:
  // One set per process, made on first use.
  static const TestPki& shared();

  const std::string& ca_pem() const { return ca_.certificate_pem; }
  // The CA certificate as a PEM file (in a private temporary folder).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const CertifiedKey& trusted_leaf() const { return trusted_; }
  const CertifiedKey& wrong_host_leaf() const { return wrong_host_; }
  const CertifiedKey& untrusted_leaf() const { return untrusted_; }

  ~TestPki();

 private:
  TestPki();

  CertifiedKey ca_;
  CertifiedKey trusted_;
  CertifiedKey wrong_host_;
  CertifiedKey untrusted_;
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
};

}  // namespace tovarindle::loopback
