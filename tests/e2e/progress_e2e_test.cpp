// The progress line of the real client against the real server, with
// standard error a pipe: each update begins with a carriage return and is
// written over the last, at most one a wall-clock second, and the last line
// says "Done." only after a run that succeeded. The threaded pipeline (-m)
// writes none at all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "counting_relay.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

const std::string RATE = "[0-9]+\\.[0-9]";
const std::string UPDATE = "\\rSent ([0-9]+\\.[0-9]) MB  \\(" + RATE + " MB/s\\)  ";
const std::string COULD_NOT_WRITE = "Error: the server could not write some files; its log names them\n";

// The exact text expected, where each R stands for a rate (it depends on
// the clock).
std::regex shape_of(const std::string &expected) {
  std::string re;
  for (char ch : expected) {
    if (ch == 'R')
      re += RATE;
    else if (std::string_view(".()\\[]{}*+?^$|").find(ch) != std::string_view::npos)
      re += std::string("\\") + ch;
    else
      re += ch;
  }
  return std::regex(re);
}

// The figures, in MB, of the updates in text, in order.
std::vector<double> update_figures(const std::string &text) {
  std::vector<double> mb;
  const std::regex update(UPDATE);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), update); it != std::sregex_iterator(); ++it)
    mb.push_back(std::stod((*it)[1].str()));
  return mb;
}

void files_of(const Site &site, int count, std::size_t size) {
  for (int i = 0; i < count; ++i)
    write_file(site.src + "/d/f" + std::to_string(i), random_bytes(size, static_cast<std::uint32_t>(i + 1)));
}

// A run of the client with the wall-clock seconds it began and ended in:
// its progress lines fall within them.
struct TimedRun {
  RunResult r;
  std::time_t first = 0;
  std::time_t last = 0;
};

TimedRun run_timed(const std::vector<std::string> &flags, int port, const Site &site) {
  TimedRun t;
  t.first = std::time(nullptr);
  t.r = run_client(flags, port, site.src, site.dst);
  t.last = std::time(nullptr);
  return t;
}

struct PipeCase {
  const char *name;
  std::vector<std::string> flags;
  int files;
  std::size_t file_size;  // each file is a chunk of its own
  const char *total_mb;
  std::size_t min_updates;
};

// Many chunks, in well under a second or, under a send limit, spread over
// more than one: one update for the first chunk and at most one for each
// later second, each written over the last, and then the last line.
TEST(ProgressE2E, InAPipeUpdatesAreWrittenOverEachOtherAtMostOneASecond) {
  const PipeCase cases[] = {
      // 2.5 MiB at 1 MiB/s, one second's worth at once: the last chunk goes
      // out more than a second after the first, in a later second.
      {"paced over more than a second", {"--bwlimit", "1024"}, 40, 65536, "2.5", 2},
      {"many chunks at once", {}, 64, 16384, "1.0", 1},
      {"chunk batches", {"-s"}, 64, 16384, "1.0", 1},
      {"compressed", {"-c", "3"}, 64, 16384, "1.0", 1},
      {"kernel copy", {"-f"}, 64, 16384, "1.0", 1},
      {"checked first", {"--incremental"}, 64, 16384, "1.0", 1},
  };
  for (const PipeCase &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    files_of(site, c.files, c.file_size);
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--progress", "--chunk-size", std::to_string(c.file_size)});
    const TimedRun t = run_timed(flags, server.port(), site);
    const std::string &err = t.r.err;
    EXPECT_EQ(t.r.status, 0) << err;
    const std::regex shape("((?:" + UPDATE + ")+)\\rSent " + std::string(c.total_mb) + " MB  \\(" + RATE +
                           " MB/s\\)  Done\\.\\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, shape)) << testing::PrintToString(err);
    const std::vector<double> mb = update_figures(m[1].str());
    EXPECT_GE(mb.size(), c.min_updates) << testing::PrintToString(err);
    EXPECT_LE(mb.size(), static_cast<std::size_t>(t.last - t.first + 1)) << testing::PrintToString(err);
    for (std::size_t i = 1; i < mb.size(); ++i) EXPECT_LE(mb[i - 1], mb[i]) << testing::PrintToString(err);
    EXPECT_EQ(t.r.out, "");
    EXPECT_EQ(compare_trees(site.src, site.received()), "");
  }
}

struct ExactCase {
  const char *name;
  std::vector<std::string> flags;
  std::function<void(const Site &)> tree;
  bool again;  // run once without --progress first, so that nothing has changed
  const char *expected;
};

// A run whose files all fit one chunk prints one update and the last line;
// one without any chunk only the last line.
TEST(ProgressE2E, OneChunkGivesOneUpdateAndTheDoneLine) {
  const ExactCase cases[] = {
      {"one file",
       {},
       [](const Site &s) { files_of(s, 1, 1048576); },
       false,
       "\rSent 1.0 MB  (R MB/s)  \rSent 1.0 MB  (R MB/s)  Done.\n"},
      {"several files in one chunk",
       {},
       [](const Site &s) { files_of(s, 6, 262144); },
       false,
       "\rSent 1.5 MB  (R MB/s)  \rSent 1.5 MB  (R MB/s)  Done.\n"},
      {"one batch",
       {"-s"},
       [](const Site &s) { files_of(s, 6, 262144); },
       false,
       "\rSent 1.5 MB  (R MB/s)  \rSent 1.5 MB  (R MB/s)  Done.\n"},
      {"every file unchanged: nothing counts",
       {"--incremental", "-M"},
       [](const Site &s) { files_of(s, 3, 65536); },
       true,
       "\rSent 0.0 MB  (0.0 MB/s)  \rSent 0.0 MB  (0.0 MB/s)  Done.\n"},
      {"an empty tree",
       {},
       [](const Site &s) { ASSERT_EQ(::mkdir(s.src.c_str(), 0755), 0); },
       false,
       "\rSent 0.0 MB  (0.0 MB/s)  Done.\n"},
  };
  for (const ExactCase &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    c.tree(site);
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    if (c.again) {
      ASSERT_EQ(run_client(c.flags, server.port(), site.src, site.dst).status, 0);
    }
    std::vector<std::string> flags = c.flags;
    flags.push_back("--progress");
    const RunResult r = run_client(flags, server.port(), site.src, site.dst);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, shape_of(c.expected))) << testing::PrintToString(r.err);
    EXPECT_EQ(compare_trees(site.src, site.received()), "");
  }
}

// A server that reads the handshake and a little more, then closes.
void close_early(int fd) {
  std::unique_ptr<Config> config = config_receive(fd);
  char buf[4096];
  if (config) (void)receive_n_data(fd, buf, sizeof buf);
}

struct FailCase {
  const char *name;
  enum class Peer { SERVER, CLOSES_EARLY, NOBODY } peer;
  std::function<void(const Site &)> setup;
  bool missing_source;
  int status;
  // The whole of standard error, R for a rate; or, with the prefix "~", a
  // regular expression that ends it.
  std::string expected;
};

// A failed run ends with the last line without "Done." (a run that never
// connected, with no line at all).
TEST(ProgressE2E, AFailedRunEndsWithoutDone) {
  const FailCase cases[] = {
      // The destination names a regular file: the server writes nothing
      // and answers the end of the transfer with ERROR.
      {"the server answers ERROR", FailCase::Peer::SERVER,
       [](const Site &s) {
         files_of(s, 2, 65536);
         write_file(s.dst, "in the way");
       },
       // Each file the server could not write is named, with its cause, before the last line.
       false, 255,
       "~^\\rSent 0\\.1 MB  \\(" + RATE + " MB/s\\)  \\rSent 0\\.1 MB  \\(" + RATE +
           " MB/s\\)  \\n(Error: not written: [^\\n]*/d/f[01]: Not a directory\\n){2}" + COULD_NOT_WRITE + "$"},
      {"the source cannot be read", FailCase::Peer::SERVER, [](const Site &s) { files_of(s, 1, 10); }, true, 255,
       "~\\n\\rSent 0\\.0 MB  \\(0\\.0 MB/s\\)  \\n$"},
      {"the server closes the connection", FailCase::Peer::CLOSES_EARLY, [](const Site &s) { files_of(s, 4, 1048576); },
       false, 255, "~\\rSent [0-9]+\\.[0-9] MB  \\(" + RATE + " MB/s\\)  \\n$"},
      {"nothing listens", FailCase::Peer::NOBODY, [](const Site &s) { files_of(s, 1, 10); }, false, 1,
       "~^Could not connect to Server!: [^\\n]*\\nHint: no tarnwell-server answered at 127\\.0\\.0\\.1:[0-9]+: "
       "[^\\n]*\\n"
       "Error: could not connect to server\\n$"},
  };
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    c.setup(site);
    ServerProcess server({}, site.tmp.path());
    ScriptedPeer peer(close_early);
    int port = 0;
    switch (c.peer) {
      case FailCase::Peer::SERVER:
        ASSERT_TRUE(server.start());
        port = server.port();
        break;
      case FailCase::Peer::CLOSES_EARLY:
        ASSERT_TRUE(peer.start());
        port = peer.port();
        break;
      case FailCase::Peer::NOBODY:
        port = free_port();
        break;
    }
    const std::string src = c.missing_source ? site.src + "/missing" : site.src;
    const RunResult r = run_client({"--progress"}, port, src, site.dst);
    peer.join();
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.expected.starts_with("~")) {
      EXPECT_TRUE(std::regex_search(r.err, std::regex(c.expected.substr(1)))) << testing::PrintToString(r.err);
    } else {
      EXPECT_TRUE(std::regex_match(r.err, shape_of(c.expected))) << testing::PrintToString(r.err);
    }
    EXPECT_EQ(r.err.find("Done."), std::string::npos) << r.err;
  }
}

// With -m no progress is written, --progress or not, whatever the outcome.
TEST(ProgressE2E, TheThreadedPipelineWritesNoProgress) {
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    bool dst_in_the_way;
    bool missing_source;
    int status;
  };
  const Case cases[] = {
      {"plain", {"-m"}, false, false, 0},
      {"chunk batches", {"-m", "-s"}, false, false, 0},
      {"checked first", {"-m", "--incremental"}, false, false, 0},
      {"compressed", {"-m", "-c", "3"}, false, false, 0},
      {"the server answers ERROR", {"-m"}, true, false, 255},
      {"the source cannot be read", {"-m"}, false, true, 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    files_of(site, 32, 32768);
    if (c.dst_in_the_way) write_file(site.dst, "in the way");
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--progress", "--chunk-size", "32768"});
    const RunResult r = run_client(flags, server.port(), c.missing_source ? site.src + "/missing" : site.src, site.dst);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("Sent"), std::string::npos) << testing::PrintToString(r.err);
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << testing::PrintToString(r.err);
    if (c.dst_in_the_way) {
      EXPECT_TRUE(r.err.ends_with(COULD_NOT_WRITE)) << r.err;
    }
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(compare_trees(site.src, site.received()), "");
    }
  }
}

// ---- the whole-run view (--info=progress2) --------------------------------------

const std::string VIEW_LINE =
    "  [0-9.]+ [kMGTP]?B / [0-9.]+ [kMGTP]?B +([0-9]+)%  [0-9.]+ [kMGTP]?B/s  ETA [-0-9]:[-0-9]{2}:[-0-9]{2}  "
    "files ([0-9]+)/([0-9]+)( \\(still scanning\\))?";
const std::string VIEW_FINAL =
    "Done: ([0-9]+) of ([0-9]+) bytes, ([0-9]+) of ([0-9]+) files, ([0-9]+)%, [0-9.]+ [kMGTP]?B/s, "
    "[0-9]+:[0-9]{2}:[0-9]{2}";

// What --stats said: files scanned and bytes read.
struct StatsFigures {
  std::string scanned;
  std::string read;
};
StatsFigures stats_of(const std::string &out) {
  std::smatch m;
  StatsFigures f;
  if (std::regex_search(out, m, std::regex("files: +([0-9]+) scanned"))) f.scanned = m[1].str();
  if (std::regex_search(out, m, std::regex("bytes: +([0-9]+) read"))) f.read = m[1].str();
  return f;
}

// The lines of the view (drawn ones, then the final one): every drawn line
// has the view's shape; its percentage never passes 100, and never falls
// once the walk is over (before, what the walk finds may lower it); files
// done never fall; the final line gives the totals --stats gives, all done.
void expect_view(const std::vector<std::string> &drawn, const std::string &final, const std::string &out,
                 const std::string &all) {
  const std::regex line(VIEW_LINE), last(VIEW_FINAL);
  int before = 0;
  unsigned long long files_before = 0;
  for (const std::string &l : drawn) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << testing::PrintToString(l) << "\n" << testing::PrintToString(all);
    const int percent = std::stoi(m[1].str());
    EXPECT_LE(percent, 100) << l;
    if (!m[4].matched) {
      EXPECT_GE(percent, before) << testing::PrintToString(all);
      before = percent;
    }
    const unsigned long long files = std::stoull(m[2].str());
    EXPECT_LE(files, std::stoull(m[3].str())) << l;
    EXPECT_GE(files, files_before) << testing::PrintToString(all);
    files_before = files;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(final, m, last)) << testing::PrintToString(all);
  const StatsFigures stats = stats_of(out);
  ASSERT_FALSE(stats.read.empty()) << out;
  EXPECT_EQ(m[1].str(), stats.read);
  EXPECT_EQ(m[2].str(), stats.read);
  EXPECT_EQ(m[3].str(), stats.scanned);
  EXPECT_EQ(m[4].str(), stats.scanned);
  EXPECT_EQ(m[5].str(), "100");
}

struct ViewCase {
  const char *name;
  std::vector<std::string> flags;
  bool paced;  // sent under a limit, for longer than the view waits between lines
};

const ViewCase VIEW_CASES[] = {
    {"sequential", {}, false},   {"sequential, paced", {"--bwlimit", "1024"}, true},
    {"threaded", {"-m"}, false}, {"threaded, paced", {"-m", "--bwlimit", "1024"}, true},
    {"archive", {"-a"}, false},
};

// Files of several sizes in several directories, with an empty one.
void view_tree(const Site &site, bool paced) {
  const std::size_t big = paced ? 1100000 : 300000;
  for (int d = 0; d < 4; ++d)
    for (int i = 0; i < 3; ++i)
      write_file(
          site.src + "/d" + std::to_string(d) + "/f" + std::to_string(i),
          random_bytes(i == 0 ? big : 1000 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(d * 7 + i)));
  write_file(site.src + "/empty", "");
}

// In a pipe: plain newline-ended lines, never a carriage return, the
// paced runs with at least one line before the end; --progress, given too,
// gives way to the view.
TEST(ProgressViewE2E, InAPipeLinesArePlainAndTheLastGivesTheTotalsOfStats) {
  for (const ViewCase &c : VIEW_CASES) {
    SCOPED_TRACE(c.name);
    Site site;
    view_tree(site, c.paced);
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--info=progress2", "--progress", "--stats", "--chunk-size", "100000"});
    const RunResult r = run_client(flags, server.port(), site.src, site.dst);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << testing::PrintToString(r.err);
    ASSERT_FALSE(r.err.empty());
    ASSERT_EQ(r.err.back(), '\n');
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < r.err.size();) {
      const std::size_t end = r.err.find('\n', at);
      lines.push_back(r.err.substr(at, end - at));
      at = end + 1;
    }
    const std::string final = lines.back();
    lines.pop_back();
    expect_view(lines, final, r.out, r.err);
    if (c.paced) {
      EXPECT_GE(lines.size(), 1u) << r.err;
    }
    EXPECT_EQ(compare_trees(site.src, site.received()), "");
  }
}

// A run that fails ends the view with "Stopped:", never "Done:"; one that
// never connected writes no line of it at all.
TEST(ProgressViewE2E, AFailedRunEndsStoppedAndOneThatNeverBeganSaysNothing) {
  for (const std::vector<std::string> &mode : {std::vector<std::string>{}, std::vector<std::string>{"-m"}}) {
    SCOPED_TRACE(mode.empty() ? "sequential" : "threaded");
    Site site;
    write_file(site.src + "/a.txt", random_bytes(5000, 1));
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), mode.begin(), mode.end());
    argv.insert(argv.end(), {"--info=progress2", "--server-port", std::to_string(server.port()), site.src,
                             site.src + "/missing", site.dst});
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("\nStopped: 5000 of 5000 bytes, 1 of 1 files, 100%, "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Done:"), std::string::npos) << r.err;

    argv = {client_bin()};
    argv.insert(argv.end(), mode.begin(), mode.end());
    argv.insert(argv.end(), {"--info=progress2", "--server-port", std::to_string(free_port()), site.src, site.dst});
    r = run_program(argv);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find("Stopped:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Done:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" files "), std::string::npos) << r.err;
  }
}

// The client with standard error on a pseudo-terminal and standard output
// in out_path; everything written to the terminal, and the exit status.
struct PtyRun {
  int status = -1;
  std::string text;
};
PtyRun run_in_pty(const std::vector<std::string> &argv, const std::string &out_path) {
  PtyRun run;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(slave, 2);
    ::close_range(3, ~0U, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(slave);
  // The terminal ends (EIO) once the client and everything it started
  // have closed it; a generous bound keeps a hung run from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    run.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// On a terminal: one line, redrawn in place with a carriage return (what a
// shorter line leaves behind blanked), ended by the final line; the paced
// runs redraw it at least once before the end.
TEST(ProgressViewE2E, OnATerminalTheLineIsRedrawnInPlace) {
  for (const ViewCase &c : VIEW_CASES) {
    SCOPED_TRACE(c.name);
    Site site;
    view_tree(site, c.paced);
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.insert(argv.end(), {"--info=progress2", "--stats", "--chunk-size", "100000", "--server-port",
                             std::to_string(server.port()), site.src, site.dst});
    const std::string out_path = site.tmp.sub("stdout");
    const PtyRun r = run_in_pty(argv, out_path);
    EXPECT_EQ(r.status, 0) << r.text;
    // The terminal turns the one newline into a carriage return and a newline.
    const std::string end = "\r\n";
    ASSERT_GE(r.text.size(), end.size()) << testing::PrintToString(r.text);
    ASSERT_EQ(r.text.substr(r.text.size() - end.size()), end) << testing::PrintToString(r.text);
    ASSERT_EQ(r.text.front(), '\r') << testing::PrintToString(r.text);
    const std::string body = r.text.substr(1, r.text.size() - 1 - end.size());
    EXPECT_EQ(body.find('\n'), std::string::npos) << testing::PrintToString(r.text);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= body.size();) {
      std::size_t stop = body.find('\r', at);
      if (stop == std::string::npos) stop = body.size();
      std::string l = body.substr(at, stop - at);
      while (!l.empty() && l.back() == ' ') l.pop_back();
      lines.push_back(l);
      at = stop + 1;
    }
    const std::string final = lines.back();
    lines.pop_back();
    expect_view(lines, final, read_file(out_path), r.text);
    if (c.paced) {
      EXPECT_GE(lines.size(), 1u) << testing::PrintToString(r.text);
    }
    EXPECT_EQ(compare_trees(site.src, site.received()), "");
  }
}

}  // namespace
}  // namespace tarnwell::test
