// The server's manual page against the server: each exit status that a
// --stdio connection really ends with is the one the page gives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

// The page beside this file's tree: tests/e2e/ -> man/.
std::string page_path() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "man" / "tarnwell-server.8")
      .string();
}

// The text of each entry of the EXIT STATUS section, by its status: an
// entry is ".TP", ".B <status>", then its lines.
std::map<std::string, std::string> exit_statuses(const std::string &page) {
  std::map<std::string, std::string> out;
  std::istringstream in(page);
  bool inside = false;
  bool after_tp = false;
  std::string status;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH", 0) == 0) {
      inside = line == ".SH EXIT STATUS";
      status.clear();
    } else if (!inside) {
      continue;
    } else if (line == ".TP") {
      after_tp = true;
      continue;
    } else if (after_tp && line.rfind(".B ", 0) == 0) {
      status = line.substr(3);
      out[status];
    } else if (!status.empty()) {
      out[status] += line + "\n";
    }
    after_tp = false;
  }
  return out;
}

TEST(ServerManual, EachStdioOutcomeEndsWithTheStatusThePageGivesIt) {
  const std::map<std::string, std::string> page = exit_statuses(read_file(page_path()));
  ASSERT_TRUE(page.count("0") && page.count("1")) << read_file(page_path());
  TempDir cwd;
  Handshake h;
  h.save_to_disk = 1;
  struct Case {
    const char *what;
    std::string input;
    int status;
  };
  const Case cases[] = {
      {"FINISHED answered OK", handshake(h).status(STATUS_FINISHED).bytes(), 0},
      {"a transfer that did not finish", handshake(h).status(STATUS_DELTA_DATA).bytes(), 1},
      {"a connection that ended in the handshake", handshake(h).bytes().substr(0, 5), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = run_program({server_bin(), "--stdio"}, {}, c.input, cwd.path());
    ASSERT_EQ(r.status, c.status) << r.err;
    const std::string &entry = page.at(std::to_string(c.status));
    EXPECT_NE(entry.find("\\-\\-stdio"), std::string::npos)
        << "the page's entry for " << c.status << " says nothing of --stdio:\n"
        << entry;
  }
  EXPECT_EQ(page.at("0").find("whatever became of it"), std::string::npos) << page.at("0");
}

}  // namespace
}  // namespace tarnwell::test
