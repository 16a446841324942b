/*
 * Builds a CA and three server leaves with OpenSSL and hands them out as PEM text. The CA is made
 * first, because two of the leaves are signed with its key and take over its name and key
 * identifier. Its certificate then goes into a fresh temporary folder, which the destructor
 * deletes. A step that fails check() throws std::runtime_error out of the constructor, so shared()
 * hands out no half-built set.
 */
#include "loopback/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tovarindle::loopback {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The value string uses OpenSSL's configuration syntax. The context supplies the certificates that
// "hash" and "keyid" are computed from.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "extension");
  // X509_add_ext stores a copy, so the original is still owned here.
  X509_EXTENSION_free(ext);
}

struct Subject {
  const char* common_name;
  const char* alt_names;  // null for the CA
};

// A certificate for `key`, signed by `issuer_key` (and named by `issuer`;
// null signs it with its own key).
Cert make_certificate(EVP_PKEY* key, const Subject& subject, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version numbers are encoded from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial positive within its 8 bytes, e.g. 0xC3 becomes 0x43.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour ago until three days (259200 s) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject.common_name), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its subject name and public key must be set
  // before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (subject.alt_names == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, subject.alt_names);
    // "keyid" copies the issuer's subject key identifier, which the CA received from this same
    // function.
    if (issuer != nullptr) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // The signature covers the fields set above, so signing has to come last.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and must be copied before it is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

CertifiedKey leaf(const Subject& subject, X509* ca, EVP_PKEY* ca_key) {
  Key key = new_key();
  Cert cert = make_certificate(key.get(), subject, ca, ca_key);
  return {pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace

// The static local is built once even when threads race, and destroyed at normal process exit.
const TestPki& TestPki::shared() {
  static const TestPki pki;
  return pki;
}

TestPki::TestPki() {
  Key ca_key = new_key();
  Cert ca = make_certificate(ca_key.get(), {"Tovarindle loopback test CA", nullptr}, nullptr, nullptr);
  // The CA key is not exported and dies with the constructor, so no further leaf can be signed
  // later.
  ca_ = {pem_of(ca.get()), ""};
  trusted_ = leaf({"127.0.0.1", "IP:127.0.0.1,DNS:localhost"}, ca.get(), ca_key.get());
  wrong_host_ = leaf({"service.invalid", "DNS:service.invalid"}, ca.get(), ca_key.get());
  // Carries the same names as the trusted leaf, so a host name check alone cannot tell them apart.
  untrusted_ = leaf({"127.0.0.1", "IP:127.0.0.1,DNS:localhost"}, nullptr, nullptr);

  std::string folder = (std::filesystem::temp_directory_path() / "tovarindle-loopback-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the path is taken from the string only afterwards.
  check(::mkdtemp(folder.data()) != nullptr, "temporary folder");
  folder_ = folder;
  ca_file_ = folder_ / "ca.pem";
  std::ofstream(ca_file_, std::ios::binary) << ca_.certificate_pem;
}

TestPki::~TestPki() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace tovarindle::loopback
