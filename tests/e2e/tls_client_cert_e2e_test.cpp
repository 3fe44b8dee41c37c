// A TLS client without a certificate: served by a server that asks for none
// (no --ca, or --ca with --optional-client-cert), refused with a clear line
// by one that requires a certificate (--ca, as it always has).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certs.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

class TlsClientCert : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!make_test_certs(keys.path(), &certs, &error)) GTEST_SKIP() << "no test certificates: " << error;
  }
  TempDir keys;
  TestCerts certs;
};

TEST_F(TlsClientCert, TheServerDecidesWhetherAClientNeedsOne) {
  enum class Client { None, Own, OtherCa };
  struct Case {
    const char *name;
    bool server_ca;
    bool optional;
    Client client;
    bool served;
    const char *hint;  // the line a refused client is given
  };
  const char *const required =
      "Hint: 127.0.0.1:PORT requires a client certificate (certificate required): give --cert and --key of a "
      "certificate issued by the CA that the server's --ca names\n";
  const char *const refused = "Hint: 127.0.0.1:PORT refused this client's certificate";
  const Case cases[] = {
      {"no --ca, no certificate", false, false, Client::None, true, nullptr},
      {"no --ca, a certificate", false, false, Client::Own, true, nullptr},
      {"--ca, no certificate", true, false, Client::None, false, required},
      {"--ca, its certificate", true, false, Client::Own, true, nullptr},
      {"--ca optional, no certificate", true, true, Client::None, true, nullptr},
      {"--ca optional, its certificate", true, true, Client::Own, true, nullptr},
      {"--ca optional, another CA's certificate", true, true, Client::OtherCa, false, refused},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    write_file(site.src + "/a.txt", "alpha\n");
    write_file(site.src + "/d/b.bin", random_bytes(100000, 9));
    std::vector<std::string> server_args = {"--tls", "--cert", certs.server.cert, "--key", certs.server.key};
    if (c.server_ca) server_args.insert(server_args.end(), {"--ca", certs.ca});
    if (c.optional) server_args.push_back("--optional-client-cert");
    ServerProcess server(server_args, site.tmp.path());
    ASSERT_TRUE(server.start());
    std::vector<std::string> flags = {"--tls", "--ca", certs.ca};
    const CertPair *own = c.client == Client::Own       ? &certs.client
                          : c.client == Client::OtherCa ? &certs.other_client
                                                        : nullptr;
    if (own) flags.insert(flags.end(), {"--cert", own->cert, "--key", own->key});
    const RunResult r = run_client(flags, server.port(), site.src, site.dst);
    if (c.served) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(compare_trees(site.src, site.received()), "");
      continue;
    }
    EXPECT_NE(r.status, 0);
    std::string hint = c.hint;
    hint.replace(hint.find("PORT"), 4, std::to_string(server.port()));
    EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Hint:"), r.err.rfind("Hint:")) << "one hint: " << r.err;
    EXPECT_FALSE(path_exists(site.received() + "/a.txt"));
  }
}

// Half a pair is a mistake of the command line, whatever the server.
TEST_F(TlsClientCert, CertWithoutKeyIsRefusedBeforeConnecting) {
  Site site;
  write_file(site.src + "/a.txt", "alpha\n");
  for (const std::vector<std::string> &half :
       {std::vector<std::string>{"--cert", certs.client.cert}, std::vector<std::string>{"--key", certs.client.key}}) {
    std::vector<std::string> flags = {"--tls"};
    flags.insert(flags.end(), half.begin(), half.end());
    const RunResult r = run_client(flags, free_port(), site.src, site.dst);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: --cert and --key go together: give both, or neither for a server that asks for no client "
              "certificate\n");
  }
}

}  // namespace
}  // namespace tarnwell::test
