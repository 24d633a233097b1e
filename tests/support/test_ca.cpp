/*
 * Makes a throwaway certificate authority and a server certificate signed by it, and leaves them
 * as PEM files in a temporary folder that lives as long as the object. Both certificates come from
 * `make_cert`, which signs with the given key; a null issuer makes the certificate its own issuer.
 * OpenSSL failures caught by `check` become exceptions.
 */
#include "test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

namespace testsupport {
namespace {

struct Freer {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context supplies the certificates from which `hash` and `keyid` are computed. The
  // subject's public key must therefore be set already, and the issuer must already carry its key
  // identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Freer> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext && X509_add_ext(cert, ext.get(), -1), "extension");
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 version 3, which extensions require.
  check(cert && X509_set_version(cert.get(), 2), "certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; the end is 604800 seconds, one
  // week, ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // Clients compare the host they dialled with these names, and `PeerProcess::url` dials
    // 127.0.0.1.
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

template <class Write>
void write_pem(const std::filesystem::path& path, Write write) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "cannot create a PEM file");
  const bool ok = write(f);
  std::fclose(f);
  check(ok, "cannot write a PEM file");
}

}  // namespace

TestCa::TestCa() {
  std::random_device rd;
  // Two random numbers in the name keep test programs running at the same time out of each other's
  // folder.
  dir_ = std::filesystem::temp_directory_path() / ("orvane-ca-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  check(ca_key && leaf_key, "key generation");
  auto ca = make_cert(ca_key.get(), "Orvane test CA", nullptr, ca_key.get(), 1);
  auto leaf = make_cert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), 2);
  // The authority's private key is not written out, so nothing more can be signed once the
  // constructor returns.
  write_pem(ca_file(), [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  write_pem(cert_file(), [&](FILE* f) { return PEM_write_X509(f, leaf.get()) == 1; });
  write_pem(key_file(), [&](FILE* f) {
    return PEM_write_PrivateKey(f, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
