// An HTTPS server of cpp-httplib that serves with a certificate and key
// given as PEM texts (see platform/test_ca.h): the fake service and the
// platform tests serve TLS through it. Header-only; only test programs and
// test tools include it.
#pragma once

#include <httplib.h>
#include <openssl/pem.h>

#include <memory>
#include <string_view>

namespace korvane {

// None when the certificate or the key does not read.
inline std::unique_ptr<httplib::SSLServer> make_https_server(std::string_view cert_pem,
                                                             std::string_view key_pem) {
  auto read = [](std::string_view pem, auto reader) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    auto* value = bio != nullptr ? reader(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return value;
  };
  X509* cert = read(cert_pem, PEM_read_bio_X509);
  EVP_PKEY* key = read(key_pem, PEM_read_bio_PrivateKey);
  std::unique_ptr<httplib::SSLServer> server;
  if (cert != nullptr && key != nullptr) {
    // The server's context takes references of its own.
    server = std::make_unique<httplib::SSLServer>(cert, key);
    if (!server->is_valid()) {
      server.reset();
    } else {
      // The library waits 5 s for a handshake or a request; a loaded
      // machine (or a sanitizer build of the client) may take longer.
      server->set_read_timeout(30, 0);
      server->set_write_timeout(30, 0);
    }
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return server;
}

}  // namespace korvane
