// Certificates and keys for the TLS tests, made by the openssl command in a
// directory of the caller's.
#pragma once

#include <string>

namespace tarnwell::test {

// A certificate file and its key file (PEM).
struct CertPair {
  std::string cert;
  std::string key;
};

struct TestCerts {
  std::string ca;        // issues every certificate below but other_client
  std::string other_ca;  // a second CA, which issued other_client
  CertPair server;       // for IP 127.0.0.1
  CertPair client;
  CertPair other_client;
  CertPair self_signed;  // a client certificate no CA issued
  CertPair wrong_ip;     // for IP 127.0.0.2 only
  CertPair expired;      // for IP 127.0.0.1, valid only on 1 January 2020
};

// The openssl command found on PATH, or empty.
std::string openssl_path();

// Makes the whole set under dir (an existing directory). False, with what
// went wrong in *error, when openssl is missing or a step fails.
bool make_test_certs(const std::string &dir, TestCerts *certs, std::string *error);

// A client certificate from the CA that make_test_certs made in dir, whose
// subject is as openssl's -subj reads it ("/CN=host-a", "/CN=a\\/b" for a
// name that holds '/', "/O=x" for none), in dir as file.pem and file.key.
// False, with what went wrong in *error, when a step fails.
bool make_client_cert(const std::string &dir, const std::string &file, const std::string &subject, CertPair *pair,
                      std::string *error);

}  // namespace tarnwell::test
