// A certificate authority made at run time, and a server certificate it
// signed for 127.0.0.1 and localhost: tests and the demo serve HTTPS with
// them and hand the authority's certificate to the HTTP transport as its
// extra CA file, so that TLS is verified for real and nothing is turned off.
// Keys are P-256, made fresh on every call. Header-only (the shipped program
// never makes certificates); pure functions, any thread.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace korvane {

struct TestTls {
  std::string ca_pem;    // the authority's certificate
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key
};

namespace test_ca_detail {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// A certificate for `key` named `common_name`, signed by `issuer_key` as
// `issuer` (itself when none), with these extensions (a NID and its value in openssl.cnf form).
inline Owned<X509> make_certificate(EVP_PKEY* key, std::string_view common_name, X509* issuer,
                                    EVP_PKEY* issuer_key,
                                    std::initializer_list<std::pair<int, const char*>> extensions) {
  Owned<X509> cert(X509_new());
  if (!cert) return nullptr;
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return nullptr;
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(common_name.data()),
                                       static_cast<int>(common_name.size()), -1, 0) == 1;
  X509* signer = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
  if (!ok) return nullptr;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return nullptr;
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

}  // namespace test_ca_detail

// A fresh authority named `ca_name` and a server certificate of its own for
// 127.0.0.1 and localhost; valid from an hour ago for 30 days.
inline std::expected<TestTls, std::string> make_test_tls(std::string_view ca_name = "Korvane test CA") {
  using namespace test_ca_detail;
  auto failed = [] { return std::unexpected(std::string("the test certificates could not be made")); };
  Owned<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Owned<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return failed();
  Owned<X509> ca = make_certificate(ca_key.get(), ca_name, nullptr, ca_key.get(),
                                    {{NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_authority_key_identifier, "keyid:always"}});
  if (!ca) return failed();
  Owned<X509> server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(),
                                        {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_ext_key_usage, "serverAuth"},
                                         {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                         {NID_subject_key_identifier, "hash"},
                                         {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return failed();
  Owned<BIO> ca_bio(BIO_new(BIO_s_mem()));
  Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
  if (!ca_bio || !cert_bio || !key_bio || PEM_write_bio_X509(ca_bio.get(), ca.get()) != 1 ||
      PEM_write_bio_X509(cert_bio.get(), server.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), server_key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return failed();
  }
  return TestTls{bio_text(ca_bio.get()), bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace korvane
