/*
 * Makes the certificates of the TLS tests by running the openssl command in the caller's
 * directory, where each step leaves files that later steps name. make_test_certs writes tls.cnf,
 * self-signs two CAs and then issues the other certificates; make_client_cert adds more afterwards
 * and needs the tls.cnf, ca.pem and ca.key left there. Both go through a Maker, which keeps the
 * directory, the serial counter and the text of the failed command.
 */
#include "certs.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace tarnwell::test {

namespace {

// The whole configuration the commands read, so that the system's
// openssl.cnf has no say in what the certificates hold.
constexpr std::string_view CONFIG = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = tarnwell test
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
[wrong_ip_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.2
[client_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = any_name
copy_extensions = none
[any_name]
commonName = supplied
)";

// The file names handed to openssl are relative, since each command runs with dir_ as its working
// directory; path() gives the form that callers outside it can use.
class Maker {
 public:
  Maker(std::string dir, std::string openssl) : dir_(std::move(dir)), openssl_(std::move(openssl)) {}

  bool run(std::vector<std::string> args) {
    args.insert(args.begin(), openssl_);
    RunResult r = run_program(args, {}, {}, dir_);
    if (r.status == 0) return true;
    // Replaces earlier text. Callers chain their steps with &&, so the first failure is the last
    // command run and its message is the one that stays.
    error_ = "openssl";
    for (std::size_t i = 1; i < args.size(); ++i) error_ += " " + args[i];
    error_ += " failed (" + std::to_string(r.status) + "): " + r.err;
    return false;
  }

  // A fresh P-256 key and a request for it, named name.key and name.csr.
  bool request(const std::string &name, const std::string &subject = "") {
    // With no subject the file name becomes the common name, so "server" gives "/CN=server".
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
    return run({"req", "-new", "-config", "tls.cnf", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                subject.empty() ? "/CN=" + name : subject});
  }

  bool self_signed(const std::string &name, const std::string &ext, CertPair *pair) {
    *pair = {path(name + ".pem"), path(name + ".key")};
    // With -x509 the request becomes a certificate signed by its own new key, which serves both
    // for the CAs and for the client certificate that no CA vouches for.
    return run({"req", "-x509", "-config", "tls.cnf", "-extensions", ext, "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-subj",
                "/CN=" + name, "-days", "30"});
  }

  bool issued(const std::string &name, const std::string &ca, const std::string &ext, CertPair *pair,
              const std::string &subject = "") {
    *pair = {path(name + ".pem"), path(name + ".key")};
    // The counter is raised before use: from its initial 1, the set's server, client, other_client
    // and wrong_ip get 2, 3, 4 and 5.
    return request(name, subject) && run({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                                          ca + ".key", "-set_serial", std::to_string(++serial_), "-days", "30",
                                          "-extfile", "tls.cnf", "-extensions", ext, "-out", name + ".pem"});
  }

  // A certificate whose whole validity lies in the past, through the CA
  // command, which takes explicit dates.
  bool expired(const std::string &name, const std::string &ca, CertPair *pair) {
    *pair = {path(name + ".pem"), path(name + ".key")};
    // The ca command keeps its records in files named by the [test_ca] section. An empty index.txt
    // is a database with no certificates yet, and the serial file is read as hexadecimal, so this
    // certificate gets 4096.
    write_file(path("index.txt"), "");
    write_file(path("serial"), "1000\n");
    // Written for the sake of its directory: ca stores a copy of each certificate in
    // new_certs_dir, which has to exist beforehand.
    write_file(path("issued/.keep"), "");
    // Uses the extensions of the good server certificate, so a refusal can be put down to the
    // dates.
    return request(name) && run({"ca", "-batch", "-config", "tls.cnf", "-cert", ca + ".pem", "-keyfile", ca + ".key",
                                 "-in", name + ".csr", "-out", name + ".pem", "-startdate", "20200101000000Z",
                                 "-enddate", "20200102000000Z", "-extensions", "server_ext", "-notext"});
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void first_serial(int serial) { serial_ = serial; }
  const std::string &error() const { return error_; }

 private:
  std::string dir_;
  std::string openssl_;
  std::string error_;
  int serial_ = 1;
};

// Serials for the certificates made after the set, unique within a run.
int next_serial() {
  // Atomic, so tests on several threads still draw different numbers. The first call returns 1001,
  // well clear of the set's 2 to 5.
  static std::atomic<int> serial{1000};
  return ++serial;
}

}  // namespace

// An unset PATH falls back to two usual directories, while one set to the empty string finds
// nothing.
std::string openssl_path() {
  const char *path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // The last entry has no colon after it: the substr above then takes all that is left, and rest
    // becomes empty, which ends the loop.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // "/a::/b" holds an empty entry between its colons; it is skipped, not taken as the current
    // directory.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/openssl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool make_test_certs(const std::string &dir, TestCerts *certs, std::string *error) {
  const std::string openssl = openssl_path();
  if (openssl.empty()) {
    *error = "the openssl command is not on PATH";
    return false;
  }
  write_file(dir + "/tls.cnf", CONFIG);
  Maker m(dir, openssl);
  CertPair ca, other_ca;
  // Order matters: both CAs must exist before anything is issued from them. Each step fills its
  // pair before running openssl, so after a failure *certs may name files that were never made.
  const bool ok = m.self_signed("ca", "ca_ext", &ca) && m.self_signed("other_ca", "ca_ext", &other_ca) &&
                  m.issued("server", "ca", "server_ext", &certs->server) &&
                  m.issued("client", "ca", "client_ext", &certs->client) &&
                  m.issued("other_client", "other_ca", "client_ext", &certs->other_client) &&
                  m.self_signed("self_signed", "client_ext", &certs->self_signed) &&
                  m.issued("wrong_ip", "ca", "wrong_ip_ext", &certs->wrong_ip) &&
                  m.expired("expired", "ca", &certs->expired);
  certs->ca = ca.cert;
  certs->other_ca = other_ca.cert;
  if (!ok) *error = m.error();
  return ok;
}

bool make_client_cert(const std::string &dir, const std::string &file, const std::string &subject, CertPair *pair,
                      std::string *error) {
  const std::string openssl = openssl_path();
  if (openssl.empty()) {
    *error = "the openssl command is not on PATH";
    return false;
  }
  Maker m(dir, openssl);
  // A new Maker would start at serial 1 again and repeat numbers the same CA has already given
  // out. Starting from 1001, the certificate gets 1002, and the next call's gets 1003.
  m.first_serial(next_serial());
  const bool ok = m.issued(file, "ca", "client_ext", pair, subject);
  if (!ok) *error = m.error();
  return ok;
}

}  // namespace tarnwell::test
