// The SSH transport's launch and teardown, with stand-in ssh scripts on
// PATH; the transfers through a real sshd are in the end-to-end tests.
#include "transport_ssh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "child_process.hpp"
#include "protocol.hpp"
#include "sshd.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::child_pids;
using test::TempDir;

// PATH for the test's lifetime.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string &path) {
    const char *old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_)
      ::setenv("PATH", old_.c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  bool had_ = false;
  std::string old_;
};

mode_t mode_of(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

std::string fd_target(pid_t pid, int fd) {
  char buf[256];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  for (int fd = 0; fd < 1024; ++fd)
    if (!fd_target(pid, fd).empty()) fds.insert(fd);
  return fds;
}

// ---- the control-socket directory ------------------------------------------

TEST(SshControlDir, MadePrivateWhenMissingAndNeverChangedWhenPresent) {
  struct Case {
    const char *name;
    void (*arrange)(const std::string &cache);
    bool ok;
    mode_t type_and_mode;  // of .cache afterwards, lstat'd
  };
  const Case cases[] = {
      {"missing", [](const std::string &) {}, true, S_IFDIR | 0700},
      {"shared_0755_kept", [](const std::string &c) { ASSERT_EQ(::mkdir(c.c_str(), 0755), 0); }, true, S_IFDIR | 0755},
      {"open_0777_kept",
       [](const std::string &c) {
         ASSERT_EQ(::mkdir(c.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(c.c_str(), 0777), 0);
       },
       true, S_IFDIR | 0777},
      {"link_to_dir_kept",
       [](const std::string &c) {
         ASSERT_EQ(::mkdir((c + "-real").c_str(), 0750), 0);
         ASSERT_EQ(::symlink((c + "-real").c_str(), c.c_str()), 0);
       },
       true, S_IFLNK | 0777},
      {"regular_file", [](const std::string &c) { test::write_file(c, "x", 0600); }, false, S_IFREG | 0600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string cache = home.sub(".cache");
    c.arrange(cache);
    EXPECT_EQ(ssh_prepare_control_dir(home.path()), c.ok);
    EXPECT_EQ(mode_of(cache), c.type_and_mode) << std::oct << mode_of(cache);
  }
}

TEST(SshControlDir, PrivateEvenUnderAStrictUmask) {
  TempDir home;
  const mode_t old = ::umask(0277);
  const bool ok = ssh_prepare_control_dir(home.path());
  ::umask(old);
  EXPECT_TRUE(ok);
  EXPECT_EQ(mode_of(home.sub(".cache")), S_IFDIR | 0700u);
}

TEST(SshControlDir, AMissingHomeIsNotCreated) {
  TempDir tmp;
  EXPECT_FALSE(ssh_prepare_control_dir(tmp.sub("gone")));
  EXPECT_FALSE(test::path_exists(tmp.sub("gone")));
  EXPECT_FALSE(ssh_prepare_control_dir(""));
}

// ---- launching ----------------------------------------------------------------

// Destinations ssh would misread, refused before anything is started: a
// stand-in ssh that would leave a mark is never run.
TEST(SshConnect, UnusableDestinationsAreRefusedBeforeSshStarts) {
  TempDir bin;
  const std::string mark = bin.sub("ran");
  test::write_fake_ssh(bin.path(), "touch " + mark);
  ScopedPath path(bin.path() + ":/usr/bin:/bin");
  const std::string long_host(600, 'h');
  const std::string cases[] = {
      "-oProxyCommand=false:/dst",  // the whole target would be an option
      "u@-oProxyCommand=x:/dst",    // so would the host
      "-l@host:/dst",               // and the user
      // ssh hands user and host to the shell of a configured proxy command
      "h`touch x`:/dst",
      "h$(touch x):/dst",
      "h;touch x:/dst",
      "h|x:/dst",
      "h x:/dst",
      "h\tx:/dst",
      "h\nx:/dst",
      "h'x:/dst",
      "u;touch x@h:/dst",
      "u`x`@h:/dst",
      "u -oProxyCommand=x@h:/dst",
      "dom\\@h:/dst",  // a trailing backslash would escape what follows it
      "no-colon",
      "@:/dst",      // no host
      "user@:/dst",  // no host
      long_host + ":/dst",
  };
  for (const std::string &dest : cases) {
    SCOPED_TRACE(dest);
    test::CaptureFd err;
    std::unique_ptr<Client> client = client_connect_ssh(dest.c_str(), 0);
    EXPECT_EQ(err.finish(), "Invalid remote destination: " + dest + "\n");
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(child_pids(::getpid()).empty());
    if (client) client_disconnect(*client);  // a wrongly started ssh is reaped here
    EXPECT_FALSE(test::path_exists(mark));
  }
}

// What a user or host may hold and still reach ssh unchanged, as one
// argument: the checks above refuse no real name.
TEST(SshConnect, OrdinaryUsersAndHostsReachSshAsOneArgument) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir bin;
  const std::string seen = bin.sub("target");
  // The target is the argument before "tarnwell-server".
  test::write_fake_ssh(bin.path(), "prev=; for a in \"$@\"; do [ \"$a\" = tarnwell-server ] && printf %s \"$prev\" > " +
                                       seen + "; prev=$a; done");
  ScopedPath path(bin.path() + ":/usr/bin:/bin");
  const std::pair<const char *, const char *> cases[] = {
      {"build-host_01.example.org:/dst", "build-host_01.example.org"},
      {"deploy.bot@10.0.0.7:", "deploy.bot@10.0.0.7"},
      {"DOMAIN\\jane@winhost:/x", "DOMAIN\\jane@winhost"},
      {"svc$@h-2:/x y;z", "svc$@h-2"},  // the path is not ssh's business
      {"a@b@c:/x", "a@b@c"},
  };
  for (const auto &[dest, target] : cases) {
    SCOPED_TRACE(dest);
    ::unlink(seen.c_str());
    std::unique_ptr<Client> client = client_connect_ssh(dest, 0);
    ASSERT_NE(client, nullptr);
    client_disconnect(*client);
    EXPECT_EQ(test::read_file(seen), target);
  }
}

// -e: split as a shell would for simple quoting, expanding nothing.
TEST(SshSplitCommand, WordsAsAShellWouldSplitThem) {
  const std::pair<const char *, std::vector<std::string>> taken[] = {
      {"ssh", {"ssh"}},
      {"  ssh   -p  2222 ", {"ssh", "-p", "2222"}},
      {"ssh -i 'my key' -o 'User=a b'", {"ssh", "-i", "my key", "-o", "User=a b"}},
      {"ssh -o \"ProxyCommand=nc %h 22\"", {"ssh", "-o", "ProxyCommand=nc %h 22"}},
      {"ssh a\\ b", {"ssh", "a b"}},
      {"ssh \"q\\\"x\\$y\\n\"", {"ssh", "q\"x$y\\n"}},  // only \" \\ \$ \` lose their backslash
      {"ssh '' x", {"ssh", "", "x"}},
      {"ssh 'a'\"b\"c", {"ssh", "abc"}},
      {"ssh $HOME `id` ~/k;rm", {"ssh", "$HOME", "`id`", "~/k;rm"}},  // nothing expanded, nothing run
      {"ssh\t-v\n-4", {"ssh", "-v", "-4"}},
  };
  for (const auto &[text, words] : taken) {
    SCOPED_TRACE(text);
    std::string error;
    const auto got = ssh_split_command(text, &error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(*got, words);
  }
  const std::pair<const char *, const char *> refused[] = {
      {"", "is empty"},
      {" \t ", "is empty"},
      {"ssh 'x", "has an unclosed single quote"},
      {"ssh \"x", "has an unclosed double quote"},
      {"ssh \"x\\\"", "has an unclosed double quote"},
      {"ssh x\\", "ends with a backslash"},
  };
  for (const auto &[text, why] : refused) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(ssh_split_command(text, &error).has_value());
    EXPECT_EQ(error, why);
  }
}

TEST(SshSplitCommand, TheRemoteProgramMustBeAPlainPath) {
  for (const char *ok : {"tarnwell-server", "/opt/tw-1.3/bin/tarnwell-server", "~/bin/tarnwell_server+x"})
    EXPECT_TRUE(ssh_program_usable(ok)) << ok;
  for (const char *bad : {"", "-oProxyCommand=x", "a b", "a;b", "$(id)", "a`b`", "a'b", "a\"b", "a|b", "a\nb"})
    EXPECT_FALSE(ssh_program_usable(bad)) << bad;
}

// The command's words come first and the ssh options after them; the
// remote program, when given, takes the place of tarnwell-server.
TEST(SshConnect, TheCommandAndTheRemoteProgramAreUsedAsGiven) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir bin;
  const std::string seen = bin.sub("args");
  const std::string wrapper = bin.sub("my wrapper");
  test::write_file(wrapper, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + seen + "'\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  SshLaunch launch{{wrapper, "-i", "my key"}, "/opt/tw/tarnwell-server"};
  std::unique_ptr<Client> client = client_connect_ssh("u@h:/d", 2222, launch);
  ASSERT_NE(client, nullptr);
  client_disconnect(*client);
  EXPECT_EQ(test::read_file(seen),
            "-i\nmy key\n-o\nCompression=no\n-o\nControlMaster=auto\n-o\nControlPath=~/.cache/tarnwell-%r@%h:%p\n"
            "-p\n2222\nu@h\n/opt/tw/tarnwell-server\n--stdio\n");
}

TEST(SshConnect, AnSshThatCannotRunIsReportedAndLeavesNoChild) {
  struct Case {
    const char *name;
    void (*arrange)(const std::string &bin);
    const char *error;
  };
  const Case cases[] = {
      {"none_on_path", [](const std::string &) {}, "No such file or directory"},
      {"not_executable", [](const std::string &bin) { test::write_file(bin + "/ssh", "#!/bin/sh\n", 0644); },
       "Permission denied"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    c.arrange(bin.path());
    ScopedPath path(bin.path());
    test::CaptureFd err;
    std::unique_ptr<Client> client = client_connect_ssh("user@host:/dst", 0);
    EXPECT_EQ(err.finish(), std::string("exec of ssh failed: ") + c.error +
                                "\nError: could not launch 'tarnwell-server --stdio' on remote\n");
    EXPECT_EQ(client, nullptr);
    // Zombies count: the child has been reaped, not only ended.
    EXPECT_TRUE(child_pids(::getpid()).empty());
  }
}

// ssh's standard input and output are both the other end of the client's
// descriptor, nothing else of the client's reaches it, and the teardown
// returns only once ssh has been reaped.
TEST(SshConnect, SshGetsOnlyTheChannelAndIsReapedAtTeardown) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir bin;
  test::write_fake_ssh(bin.path(), "exec cat");
  ScopedPath path(bin.path() + ":/usr/bin:/bin");
  // Left open across exec on purpose: the launch must not pass it on.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);

  std::unique_ptr<Client> client = client_connect_ssh("host:/dst", 0);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->address_length, 0u);
  const int fd = client->file_descriptor;
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(io_buffer_attach(fd));
  // An echo through ssh's input and output; once it came back, cat runs.
  ASSERT_TRUE(send_str(fd, "through ssh and back"));
  ASSERT_TRUE(io_flush(fd));
  EXPECT_EQ(receive_str(fd).value_or("?"), "through ssh and back");

  const std::vector<pid_t> kids = child_pids(::getpid());
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(open_fds(kids[0]), (std::set<int>{0, 1, 2}));
  const std::string in = fd_target(kids[0], 0);
  EXPECT_EQ(in.rfind("socket:", 0), 0u) << in;
  EXPECT_EQ(fd_target(kids[0], 1), in);
  ::close(stray);

  client_disconnect(*client);
  EXPECT_TRUE(child_pids(::getpid()).empty());
}

}  // namespace
}  // namespace tarnwell
