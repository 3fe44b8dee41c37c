// The installed programs: `cmake --install` of this build into a temporary
// prefix, the files where GNUInstallDirs puts them, and the programs run
// from there. Also keeps the manual pages and the completions in step with
// the usage texts, so that an option added to one cannot be missed in the
// others.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::ChildProcess;
using test::RunResult;
using test::TempDir;

const std::string kBuildDir = TARNWELL_BUILD_DIR;
const std::string kSourceDir = TARNWELL_SOURCE_DIR;

using Names = std::set<std::string>;

// The program on PATH, or "" when there is none.
std::string on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> words;
  std::stringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

const std::regex kOptionWord("--?[A-Za-z0-9][-A-Za-z0-9]*");

// The option names of a usage text: on each line that starts with a dash,
// the leading words that are options or their placeholders (<n>, [level],
// N), up to the description.
Names usage_options(const std::string &usage) {
  static const std::regex placeholder(R"((<[^>]*>|\[[^\]]*\]|[A-Z][A-Z0-9/]*))");
  Names names;
  for (const std::string &line : lines_of(usage)) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] != '-') continue;
    for (std::string w : words_of(line)) {
      if (!w.empty() && w.back() == ',') w.pop_back();
      if (std::regex_match(w, kOptionWord))
        names.insert(w);
      else if (!std::regex_match(w, placeholder))
        break;
    }
  }
  return names;
}

// A roff line as text: font changes and quotes gone, \- a plain dash.
std::string unroff(std::string line) {
  line = std::regex_replace(line, std::regex(R"(^\.[A-Za-z]+\s*)"), "");
  line = std::regex_replace(line, std::regex(R"(\\f(\(..|\[[^\]]*\]|.))"), "");
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  line = std::regex_replace(line, std::regex(R"(\\&|")"), " ");
  return line;
}

// The heading of a .SH line, as text.
std::string heading(const std::string &line) {
  std::string out;
  for (const std::string &w : words_of(unroff(line))) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The lines of section `name` of a page, without its .SH line.
std::vector<std::string> man_section(const std::string &page, const std::string &name) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string &line : lines_of(page)) {
    if (line.rfind(".SH", 0) == 0) {
      in = heading(line) == name;
      continue;
    }
    if (in) out.push_back(line);
  }
  return out;
}

// The option names a page documents: those of every tag (the line after
// .TP or .TQ) of its OPTIONS section.
Names man_options(const std::string &page) {
  Names names;
  bool tag = false;
  for (const std::string &line : man_section(page, "OPTIONS")) {
    if (line == ".TP" || line == ".TQ") {
      tag = true;
      continue;
    }
    if (!tag) continue;
    tag = false;
    for (std::string w : words_of(unroff(line))) {
      if (!w.empty() && w.back() == ',') w.pop_back();
      if (std::regex_match(w, kOptionWord)) names.insert(w);
    }
  }
  return names;
}

// What the completion offers for `program <word>`, run in cwd.
RunResult complete(const std::string &completion, const std::string &function, const std::vector<std::string> &words,
                   const std::string &cwd = "") {
  std::string script = "source \"$1\" || exit 3; COMP_WORDS=(";
  for (const std::string &w : words) script += "'" + w + "' ";
  script +=
      "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; " + function + "; printf '%s\\n' \"${COMPREPLY[@]}\"";
  return test::run_program({on_path("bash"), "-c", script, "bash", completion}, {}, {}, cwd);
}

Names as_names(const std::string &text) {
  Names names;
  for (const std::string &line : lines_of(text))
    if (!line.empty()) names.insert(line);
  return names;
}

// "a, b" for the names in `a` that `b` lacks.
std::string missing_from(const Names &a, const Names &b) {
  std::string out;
  for (const std::string &n : a)
    if (!b.count(n)) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// --- The usage texts against the pages and the completions -----------------

struct Documented {
  const char *program;  // as on the command line
  std::string (*binary)();
  const char *page;        // below the source tree
  const char *completion;  // below the source tree
  const char *function;    // the completion's function
  // Accepted, documented, but left out of the usage text on purpose; each
  // is shown to be accepted by running the program with it.
  std::vector<std::string> aliases;
  std::vector<std::string> alias_trial;  // the program's argv after the alias
};

const Documented kDocumented[] = {
    {"tarnwell",
     test::client_bin,
     "man/tarnwell.1",
     "completions/tarnwell",
     "_tarnwell",
     {"--sendfile"},
     {"-n", ".", "dst"}},
    {"tarnwell-server",
     test::server_bin,
     "man/tarnwell-server.8",
     "completions/tarnwell-server",
     "_tarnwell_server",
     {},
     {}},
};

void PrintTo(const Documented &d, std::ostream *os) { *os << d.program; }

class UsageInStep : public ::testing::TestWithParam<Documented> {};

TEST_P(UsageInStep, ManPageOptionsAreTheUsageTextsOptions) {
  const Documented &d = GetParam();
  const RunResult help = test::run_program({d.binary(), "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  Names usage = usage_options(help.out);
  ASSERT_GT(usage.size(), 5u) << "no options found in the usage text:\n" << help.out;
  const Names documented = man_options(test::read_file(kSourceDir + "/" + d.page));
  TempDir empty;
  for (const std::string &alias : d.aliases) {
    std::vector<std::string> argv = {d.binary(), alias};
    argv.insert(argv.end(), d.alias_trial.begin(), d.alias_trial.end());
    const RunResult r = test::run_program(argv, {}, {}, empty.path());
    EXPECT_EQ(r.status, 0) << d.program << " does not accept " << alias << ": " << r.err;
    usage.insert(alias);
  }
  EXPECT_EQ(missing_from(usage, documented), "")
      << "options in `" << d.program << " --help` but not in the OPTIONS section of " << d.page;
  EXPECT_EQ(missing_from(documented, usage), "")
      << "options in the OPTIONS section of " << d.page << " but not in `" << d.program << " --help`";
}

TEST_P(UsageInStep, CompletionOffersTheUsageTextsOptions) {
  const Documented &d = GetParam();
  if (on_path("bash").empty()) GTEST_SKIP() << "no bash on PATH";
  const RunResult help = test::run_program({d.binary(), "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  Names usage = usage_options(help.out);
  usage.insert(d.aliases.begin(), d.aliases.end());
  const RunResult offered = complete(kSourceDir + "/" + d.completion, d.function, {d.program, "-"});
  ASSERT_EQ(offered.status, 0) << offered.err;
  const Names completed = as_names(offered.out);
  EXPECT_EQ(missing_from(usage, completed), "")
      << "options in `" << d.program << " --help` that " << d.completion << " does not offer";
  EXPECT_EQ(missing_from(completed, usage), "")
      << "options " << d.completion << " offers that `" << d.program << " --help` does not list";
}

INSTANTIATE_TEST_SUITE_P(Programs, UsageInStep, ::testing::ValuesIn(kDocumented),
                         [](const auto &info) { return info.index == 0 ? "client" : "server"; });

// After an option that takes a path, the completion offers what fits: a
// directory where one is wanted, any file for a certificate, nothing for a
// number.
TEST(Completion, OffersWhatTheOptionTakes) {
  if (on_path("bash").empty()) GTEST_SKIP() << "no bash on PATH";
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.sub("alpha").c_str(), 0755), 0);
  test::write_file(tmp.sub("alpha.pem"), "x");
  struct Case {
    const char *completion;
    const char *function;
    std::vector<std::string> words;
    Names expected;
  };
  const Case cases[] = {
      {"completions/tarnwell-server", "_tarnwell_server", {"tarnwell-server", "--root", "al"}, {"alpha"}},
      {"completions/tarnwell-server", "_tarnwell_server", {"tarnwell-server", "--cert", "al"}, {"alpha", "alpha.pem"}},
      {"completions/tarnwell-server", "_tarnwell_server", {"tarnwell-server", "-p", ""}, {}},
      {"completions/tarnwell-server", "_tarnwell_server", {"tarnwell-server", "--ro"}, {"--root"}},
      {"completions/tarnwell", "_tarnwell", {"tarnwell", "--source-dir", "al"}, {"alpha"}},
      {"completions/tarnwell", "_tarnwell", {"tarnwell", "--key", "alpha."}, {"alpha.pem"}},
      {"completions/tarnwell", "_tarnwell", {"tarnwell", "-c", "9", "al"}, {"alpha"}},
      {"completions/tarnwell", "_tarnwell", {"tarnwell", "--max-size", ""}, {}},
      {"completions/tarnwell", "_tarnwell", {"tarnwell", "--incr"}, {"--incremental"}},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    const RunResult r = complete(kSourceDir + "/" + c.completion, c.function, c.words, tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(as_names(r.out), c.expected);
  }
}

// --- The installed tree ------------------------------------------------------

// Each test installs once into a prefix of its own. The installs of tests
// that run at once take turns, since each writes the build's manifest.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = std::make_unique<TempDir>();
    const std::string lock_path = kBuildDir + "/install-test.lock";
    const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    install_ = std::make_unique<RunResult>(
        test::run_program({TARNWELL_CMAKE_COMMAND, "--install", kBuildDir, "--prefix", prefix_->path()}, {"-DESTDIR"}));
    if (lock >= 0) ::close(lock);
  }
  static void TearDownTestSuite() {
    install_.reset();
    prefix_.reset();
  }
  void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->out << install_->err; }
  static std::string at(const std::string &rel) { return prefix_->sub(rel); }

  static std::unique_ptr<TempDir> prefix_;
  static std::unique_ptr<RunResult> install_;
};
std::unique_ptr<TempDir> Installed::prefix_;
std::unique_ptr<RunResult> Installed::install_;

struct InstalledFile {
  const char *path;    // below the prefix, as GNUInstallDirs lays it out
  const char *source;  // its source, the same bytes; null for what the build makes
  bool executable;
};

const InstalledFile kInstalled[] = {
    {"bin/tarnwell", nullptr, true},
    {"bin/tarnwell-server", nullptr, true},
    {"share/man/man1/tarnwell.1", "man/tarnwell.1", false},
    {"share/man/man8/tarnwell-server.8", nullptr, false},  // its FILES follow the prefix
    {"share/bash-completion/completions/tarnwell", "completions/tarnwell", false},
    {"share/bash-completion/completions/tarnwell-server", "completions/tarnwell-server", false},
    {"share/doc/tarnwell/examples/tarnwell-server.default", "dist/tarnwell-server.default", false},
    {"lib/systemd/system/tarnwell-server.service", nullptr, false},
};

TEST_F(Installed, PutsEachFileWhereGnuInstallDirsSaysAndNothingElse) {
  std::vector<std::string> expected;
  for (const InstalledFile &f : kInstalled) {
    SCOPED_TRACE(f.path);
    expected.push_back(f.path);
    struct stat st;
    ASSERT_EQ(::stat(at(f.path).c_str(), &st), 0) << "not installed";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ((st.st_mode & 0111) != 0, f.executable) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_mode & 0022, 0u) << "writable by others: " << std::oct << (st.st_mode & 07777);
    if (f.source) {
      EXPECT_EQ(test::read_file(at(f.path)), test::read_file(kSourceDir + "/" + f.source)) << "differs from its source";
    }
  }
  std::vector<std::string> files;
  for (const std::string &p : test::tree_paths(prefix_->path())) {
    struct stat st;
    if (::lstat(at(p).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) files.push_back(p);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
}

// The server's page names where this install put the unit and the example,
// and is otherwise its source, line for line.
TEST_F(Installed, TheServerPageNamesThePathsOfThisInstall) {
  const std::string page = test::read_file(at("share/man/man8/tarnwell-server.8"));
  const std::string source = test::read_file(kSourceDir + "/man/tarnwell-server.8");
  // A minus sign for each '-'.
  const auto roff = [](const std::string &path) {
    std::string out;
    for (char ch : path) out += ch == '-' ? "\\-" : std::string(1, ch);
    return out;
  };
  EXPECT_EQ(page.find('@'), std::string::npos) << page;
  EXPECT_NE(page.find("\n.I " + roff(at("lib/systemd/system/tarnwell-server.service")) + "\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("\n.I " + roff(at("share/doc/tarnwell/examples")) + "\nas\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\n.I " + roff("/etc/default/tarnwell-server") + "\n"), std::string::npos) << page;
  std::size_t lines = 0, differ = 0;
  for (std::size_t a = 0, b = 0; a < page.size() && b < source.size(); ++lines) {
    const std::size_t ae = page.find('\n', a), be = source.find('\n', b);
    if (page.compare(a, ae - a, source, b, be - b) != 0) ++differ;
    a = ae + 1;
    b = be + 1;
  }
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), std::count(source.begin(), source.end(), '\n'));
  EXPECT_EQ(differ, 5u) << "only the lines that name the five paths differ";
}

// The installed pair does the job on its own: a real copy over loopback,
// with modes and times, into a root of the server's own.
TEST_F(Installed, ProgramsRunAndCopyATree) {
  const std::string client = at("bin/tarnwell");
  const std::string server = at("bin/tarnwell-server");
  const RunResult client_help = test::run_program({client, "--help"});
  EXPECT_EQ(client_help.status, 0);
  EXPECT_EQ(client_help.out.rfind("Usage:\n", 0), 0u) << client_help.out;
  const RunResult server_help = test::run_program({server, "--help"});
  EXPECT_EQ(server_help.status, 0);
  EXPECT_EQ(server_help.out.rfind("Tarnwell Server\n", 0), 0u) << server_help.out;

  TempDir tmp;
  const std::string src = tmp.sub("tree");
  test::write_file(src + "/a.txt", "alpha\n");
  test::write_file(src + "/sub/deeper/b.bin", test::random_bytes(1 << 20, 7), 0600);
  test::write_file(src + "/sub/empty", "");
  test::write_file(src + "/run.sh", "#!/bin/sh\n", 0755);
  test::set_mtime(src + "/a.txt", 1500000000, 0);
  const std::string root = tmp.sub("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);

  // A port taken between the pick and the bind makes the server exit; then
  // another is tried.
  std::unique_ptr<ChildProcess> listening;
  int port = 0;
  for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
    port = test::free_port();
    auto child =
        std::make_unique<ChildProcess>(std::vector<std::string>{server, "-p", std::to_string(port), "--root", root});
    ASSERT_TRUE(child->start());
    if (test::wait_for_port(port) && child->wait_exit(0) == -1) listening = std::move(child);
  }
  ASSERT_TRUE(listening) << "the installed server did not listen";

  const RunResult copy =
      test::run_program({client, "-M", "--server-port", std::to_string(port), "tree", "backup"}, {}, {}, tmp.path());
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(test::compare_trees(src, root + "/backup/tree", true, true), "");
}

// The pages are well formed: the sections a reader looks for, in order,
// only requests the man macros know, and dashes written as \- so that an
// option copied from the page still works. Then man itself renders them
// without a warning, where it is installed.
TEST_F(Installed, ManPagesAreWellFormedAndRender) {
  struct Page {
    const char *path;
    const char *title;
    const char *section;
  };
  const Page pages[] = {{"share/man/man1/tarnwell.1", "TARNWELL", "1"},
                        {"share/man/man8/tarnwell-server.8", "TARNWELL\\-SERVER", "8"}};
  const std::vector<std::string> sections = {"NAME",        "SYNOPSIS", "DESCRIPTION", "OPTIONS",
                                             "EXIT STATUS", "SECURITY", "EXAMPLES"};
  static const std::set<std::string> macros = {"TH", "nh", "SH", "SS", "TP", "TQ", "PP", "LP", "P",   "IP", "RS",
                                               "RE", "B",  "I",  "BR", "BI", "IB", "IR", "RB", "RI",  "SM", "SB",
                                               "nf", "fi", "br", "sp", "EX", "EE", "UR", "UE", "\\\""};
  const std::regex bare_option(R"((^|[\s("\[|])--?[A-Za-z])");
  const std::regex bad_escape(R"(\\([^-fe(&" ]|f[^BIRP]))");
  const std::string man = on_path("man");
  for (const Page &p : pages) {
    SCOPED_TRACE(p.path);
    const std::string text = test::read_file(at(p.path));
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    const std::vector<std::string> th = words_of(lines[0]);
    ASSERT_GE(th.size(), 3u);
    EXPECT_EQ(th[0], ".TH");
    EXPECT_EQ(th[1], p.title);
    EXPECT_EQ(th[2], p.section);

    std::vector<std::string> found;
    int nf = 0, rs = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string &line = lines[i];
      SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + line);
      if (line.rfind(".SH ", 0) == 0) found.push_back(heading(line));
      if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
        const std::string name = words_of(line.substr(1)).empty() ? "" : words_of(line.substr(1))[0];
        EXPECT_TRUE(macros.count(name) || name.rfind("\\\"", 0) == 0) << "unknown request ." << name;
        nf += name == "nf" ? 1 : name == "fi" ? -1 : 0;
        rs += name == "RS" ? 1 : name == "RE" ? -1 : 0;
        EXPECT_TRUE(nf == 0 || nf == 1) << "unbalanced .nf/.fi";
        EXPECT_GE(rs, 0) << "an .RE without its .RS";
      }
      if (line.rfind(".\\\"", 0) == 0) continue;
      std::string plain = std::regex_replace(line, std::regex(R"(\\f.)"), " ");
      EXPECT_FALSE(std::regex_search(plain, bare_option)) << "an option written with a bare '-'";
      EXPECT_FALSE(std::regex_search(line, bad_escape)) << "an escape the pages do not use";
    }
    EXPECT_EQ(nf, 0) << "an .nf without its .fi";
    EXPECT_EQ(rs, 0) << "an .RS without its .RE";
    std::vector<std::string> in_order;
    for (const std::string &s : found)
      if (std::find(sections.begin(), sections.end(), s) != sections.end()) in_order.push_back(s);
    EXPECT_EQ(in_order, sections) << "the required sections, in this order";
    const std::vector<std::string> name = man_section(text, "NAME");
    ASSERT_FALSE(name.empty());
    EXPECT_NE(name[0].find(" \\- "), std::string::npos) << "NAME is not `name \\- summary`: " << name[0];

    if (man.empty()) {
      std::cout << "no man here: " << p.path << " is checked by the lines above only\n";
      continue;
    }
    const RunResult shown = test::run_program({man, "--warnings", "-E", "UTF-8", "-P", "cat", "-l", at(p.path)},
                                              {"MANWIDTH=80", "LC_ALL=C.UTF-8", "MAN_DISABLE_SECCOMP=1", "-MANPAGER",
                                               "-PAGER", "-MANOPT", "-MANROFFOPT", "-MANROFFSEQ"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "") << "man warns";
    for (const std::string &s : sections) EXPECT_NE(shown.out.find("\n" + s + "\n"), std::string::npos) << s;
  }
}

// The unit runs the installed server in the foreground, with the root it
// names as both --root and the one writable path, and the sandbox on.
TEST_F(Installed, ServiceUnitRunsTheInstalledServerConfinedToItsRoot) {
  const std::string unit_path = at("lib/systemd/system/tarnwell-server.service");
  const std::string unit = test::read_file(unit_path);
  EXPECT_FALSE(std::regex_search(unit, std::regex("@[A-Za-z_]+@"))) << "a template variable left unfilled";
  std::map<std::string, std::string> service;
  std::string group;
  for (const std::string &line : lines_of(unit)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      group = line;
      continue;
    }
    const std::size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    if (group == "[Service]") service[line.substr(0, eq)] = line.substr(eq + 1);
  }

  const std::vector<std::string> exec = words_of(service["ExecStart"]);
  ASSERT_GE(exec.size(), 3u) << service["ExecStart"];
  EXPECT_EQ(exec.front(), at("bin/tarnwell-server"));
  EXPECT_EQ(exec[exec.size() - 2], "--root") << "the root must come last, to win over one in the options";
  const std::string root = exec.back();
  EXPECT_EQ(root.front(), '/');
  EXPECT_EQ(service["ReadWritePaths"], root);
  EXPECT_EQ(service["WorkingDirectory"], root);
  EXPECT_NE(std::find(exec.begin(), exec.end(), "$TARNWELL_SERVER_OPTS"), exec.end());
  EXPECT_EQ(service["EnvironmentFile"].rfind("-/", 0), 0u) << "the options file must be optional";
  EXPECT_TRUE(service["Type"] == "exec" || service["Type"] == "simple") << "the server stays in the foreground";
  EXPECT_FALSE(service["User"].empty() || service["User"] == "root");

  const std::pair<const char *, const char *> sandbox[] = {
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"PrivateTmp", "yes"},
      {"PrivateDevices", "yes"},
      {"CapabilityBoundingSet", ""},
      {"RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"},
      {"RestrictSUIDSGID", "yes"},
      {"SystemCallFilter", "@system-service"},
  };
  for (const auto &[key, value] : sandbox) {
    EXPECT_TRUE(service.count(key)) << key << " is not set";
    EXPECT_EQ(service[key], value) << key;
  }

  // systemd's own reading of it, where systemd is installed: every key
  // known, the program there, the documentation found.
  const std::string analyze = on_path("systemd-analyze");
  if (analyze.empty()) {
    std::cout << "no systemd-analyze here: the unit is checked by the lines above only\n";
    return;
  }
  const RunResult verify =
      test::run_program({analyze, "verify", unit_path}, {"MANPATH=" + at("share/man"), "SYSTEMD_LOG_COLOR=0"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

}  // namespace
}  // namespace tarnwell
