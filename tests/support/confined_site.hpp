// A server confined to tmp/srv (its --root) and a client that runs in
// tmp/work and sends "src" to "dst": the fixture of the tests that look at
// what lands beneath a root, and at the paths the client prints.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tarnwell::test {

class ConfinedSite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(srv().c_str(), 0755), 0);
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--root", srv()}, srv());
    ASSERT_TRUE(server_->start()) << server_->stderr_text();
  }

  std::string srv() const { return tmp_.sub("srv"); }
  std::string work() const { return tmp_.sub("work"); }
  std::string source(const std::string &rel) const { return work() + "/src/" + rel; }

  RunResult client(const std::vector<std::string> &flags) {
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"--server-port", std::to_string(server_->port()), "src", "dst"});
    return run_program(argv, {}, {}, work());
  }

  TempDir tmp_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace tarnwell::test
