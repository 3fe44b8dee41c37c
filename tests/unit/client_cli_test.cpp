/*
 * Checks the client's command line by handing argument vectors and environment values to
 * client_parse_args and comparing what comes back: exit status, standard error, standard output
 * and the Config it builds. Most expectations are rows of kCases, which one test walks; the tests
 * after it cover what a row cannot hold, such as pattern files, a regular expression or options
 * crossed with values. ClientCliTest::parse prepares the environment, builds argv, captures both
 * streams and returns an Outcome. ClientMainTest does the same around client_main, down to a dry
 * run. The parser reads the environment and sets the process-wide log level, so the fixture puts
 * both into a known state.
 */
#include "client_cli.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <zstd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture.hpp"
#include "config.hpp"
#include "extensions.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

// Stands for "parsing succeeded and the run goes on" in the same int that otherwise holds an exit
// status, so it must differ from the 0 and 1 that exit_status() gives for a finished run.
constexpr int kRuns = -1;

// A second, literal copy of the help text. It is compared byte for byte with print_usage() and
// with standard output in the rows marked usage, so any new option or reworded line in the program
// has to be repeated here.
const char kUsage[] =
    "Usage:\n"
    "  tarnwell [options] <source>... <destination>\n"
    "  tarnwell [options] --source-dir <src> --dest-dir <dst>\n"
    "\n"
    "Destination formats:\n"
    "  user@host:/path     SSH transport (as that user)\n"
    "  host:/path          SSH transport (current user)\n"
    "  /path               TCP transport: the directory on the server (--server-host,\n"
    "                      default 127.0.0.1; --server-port, default 8080)\n"
    "\n"
    "Options:\n"
    "  -c [level]          Enable compression (level 1-22, default 5)\n"
    "  -z [level]          Alias for -c\n"
    "  -a, --archive       Archive mode (-c -m -M)\n"
    "  -n, --dry-run       Show what would be transferred\n"
    "  -i, --itemize-changes List each change the server reports (deleting PATH)\n"
    "  -p <port>           SSH port (default: 22); the server's TCP port is --server-port\n"
    "  -e, --rsh <command> The ssh command, split into words (SSH destinations only)\n"
    "  --server-program <path> The server to start on the SSH host (default: tarnwell-server)\n"
    "  --progress          Show transfer progress\n"
    "  --info=progress2    Show the whole transfer: bytes and files done of those found,\n"
    "                      percentage, rate and time left (also with -m and -a)\n"
    "  --stats             Print a summary of the run at its end (files, bytes, time, busy stages)\n"
    "  --delete            Delete files on receiver not in source\n"
    "  --delete-excluded   Also delete what the filters leave out (implies --delete)\n"
    "  --exclude <pattern> Exclude files matching pattern (dir/ prunes a directory,\n"
    "                      a/b and /a/b match the path, ** crosses '/')\n"
    "  --include <pattern> Only include files matching pattern\n"
    "  --exclude-from <file> Exclude the patterns in file, one a line ('#' comments)\n"
    "  --include-from <file> Include the patterns in file, one a line\n"
    "  --max-size <n>      Skip files larger than n bytes\n"
    "  --min-size <n>      Skip files smaller than n bytes\n"
    "  --incremental       Skip files unchanged since last transfer\n"
    "  --delta             Delta transfer for changed files (requires --incremental)\n"
    "  --delta-block <n>   Delta block size in bytes (default: 8192)\n"
    "  --delta-max <n>     Max file size for delta transfer (default: 268435456)\n"
    "  --partial           Keep a file over 64 MiB cut part way; a later\n"
    "                      --incremental --delta run resumes it\n"
    "  -m                  Enable multithreading\n"
    "  -s                  Enable chunk serialization\n"
    "  -f                  Enable sendfile (TCP only, not with -c or -s)\n"
    "  -v, --verbose       Enable debug logging\n"
    "  -M, --preserve      Preserve file metadata\n"
    "  -l, --links         Send symbolic links as links, never following one\n"
    "                      (without it links are followed, out of the tree too)\n"
    "  -H, --hard-links    Send each file once, its other names as hard links\n"
    "  -S, --sparse        Send only the data of files with holes, and leave the holes\n"
    "  -X, --xattrs        Keep extended attributes (user.*; security.* and trusted.*\n"
    "                      too when both sides run as root)\n"
    "  --mirror            Mirror the tree: -M -l -H -S -X\n"
    "  --chunk-size <n>    Chunk size in bytes (default: 10485760)\n"
    "  --source-dir <path> Source directory\n"
    "  --dest-dir <path>   Destination directory\n"
    "  --save-to-disk      Write received files to disk\n"
    "  --server-host <ip>  Server IP address (default: 127.0.0.1)\n"
    "  --server-port <n>   Server port (default: 8080)\n"
    "  --timeout <sec>     Give up on a server silent this long (default: 120, 0: never)\n"
    "  --bwlimit <KB/s>    Bandwidth limit in kilobytes per second\n"
    "  --tls               Enable TLS encryption\n"
    "  --cert <path>       TLS certificate file (PEM), for a server that asks for one\n"
    "  --key <path>        TLS private key file (PEM), with --cert\n"
    "  --ca <path>         TLS CA certificate file (PEM)\n"
    "  --help              Show this help\n"
    "  --version           Show the version, the protocol and the libraries\n"
    "\n"
    "Sizes (--max-size, --min-size, --chunk-size, --delta-block, --delta-max) are bytes,\n"
    "or a whole number followed by K, M or G (either case) for KiB, MiB or GiB.\n";

// The three environment variables; null leaves the variable unset.
struct Env {
  // Becomes TARNWELL_SOURCE_DIR, which fills in the source when neither a positional argument nor
  // --source-dir gives one.
  const char *source = nullptr;
  // Becomes TARNWELL_DEST_DIR. It does not complete a lone positional argument: "a" with this set
  // is still refused for its missing destination.
  const char *dest = nullptr;
  // Becomes TARNWELL_SAVE_TO_DISK. The rows below fix the spelling: "true" and "1" turn saving on,
  // while "TRUE" and "yes" leave it off.
  const char *save = nullptr;
};

// One command line and what must come of it. The rows use designated initializers, so they must
// name the fields in the order declared here. A field left out still asserts something: no err
// means standard error must be empty, and no usage means standard output must be empty.
struct CliCase {
  std::vector<std::string> args{};  // without the program name
  // By default the three variables are removed, so a row does not depend on the shell that started
  // the tests.
  Env env{};
  int status = 0;                           // exit status, or kRuns
  // Compared as a whole list, so the order and number of lines count as well as their text.
  std::vector<std::string> err{};           // every standard error line; a log line reads "LEVEL: message"
  bool usage = false;                       // the usage text on standard output (else nothing there)
  // A plain function pointer, which a lambda converts to as long as it captures nothing. It is
  // called just for rows with status kRuns, since no other row has a Config to look at; null skips
  // the call.
  void (*check)(const Config &) = nullptr;  // settings, for a run that goes on
  // The marker is negative because 0 is a real setting, the one that turns the deadline off.
  int timeout = -1;                         // the idle deadline the config records; -1: not looked at
};

// Comes before several other complaints when more than one applies: "-s -f a h:/b" gives this and
// not the SSH message, and "-f -c 0 a b" gives this and not the one about the level's range.
const char *const kMsgSendfileCombo =
    "Error: -f/--sendfile cannot be combined with -c (compression) or -s (chunk serialization)";
// Expected when the destination is a positional host:/path. The same text given to --dest-dir is a
// plain directory, and there -f is accepted.
const char *const kMsgSendfileSsh = "Error: -f/--sendfile is not supported with SSH transport";
// With --incremental, --delta and -s together this is the message. Without --incremental, "--delta
// -s" is refused with kMsgDeltaAlone instead.
const char *const kMsgIncrementalChunks = "Error: --incremental is not supported with -s (chunk serialization)";
// Needs --incremental on the command line too, or kMsgDeltaAlone is expected. --incremental with
// -f but without --delta runs.
const char *const kMsgDeltaSendfile = "Error: --delta cannot be combined with -f (sendfile)";
const char *const kMsgDeltaAlone = "Error: --delta requires --incremental";
// Expected under --tls when just one of the two is given. Without --tls a lone --cert is not
// refused, as the row that repeats --cert shows.
const char *const kMsgTls =
    "Error: --cert and --key go together: give both, or neither for a server that asks for no client certificate";
// Covers zero, text that is no whole number, and a number too long for 64 bits. It also covers
// negatives that would turn into a small limit: 2^64 - 18446744073709550592 is 1024, so that value
// would otherwise pass as 1024 KB/s.
const char *const kMsgBwPositive = "Error: --bwlimit must be a positive integer";
// The limit is kept in bytes, 1024 times the argument, and must fit 64 bits. 18014398509481984 is
// 2^54, and 2^54 * 2^10 is 2^64, one too many; 18014398509481983 is the largest value accepted.
const char *const kMsgBwLarge = "Error: --bwlimit value too large";
// Expected for exactly one positional argument, even when --dest-dir or the environment names a
// destination: a lone positional is not combined with the other ways to give one.
const char *const kMsgMissingDest = "Error: missing destination argument";
// Expected when there are no positional arguments and the options and environment together still
// leave the source or the destination open.
const char *const kMsgNoDirs = "Error: source and destination directories are required";
// Builds the refusal for a size that does not parse, with the value quoted as it was typed, so an
// empty one shows as ''. Both the table and the suffix test use it, which keeps the wording in one
// place.
std::string bad_size(const char *option, const char *value) {
  return std::string("Error: invalid ") + option + " '" + value +
         "' (must be a whole number of bytes, or of K, M or G)";
}
// Builds the refusal for a size that is well formed but passes 2^64 - 1 bytes, before or after its
// suffix is applied. It is a different message from bad_size(), so the tests can tell the two
// causes apart.
std::string huge_size(const char *option, const char *value) {
  return std::string("Error: invalid ") + option + " '" + value + "' (too large: at most 18446744073709551615 bytes)";
}

// The settings after a bare "a b". Two rows share it: the plain run, and one with all three
// environment variables set, where the same result proves that two positional arguments keep the
// environment out.
void expect_defaults_for_a_b(const Config &c) {
  // The same number that the --version test expects after the word "protocol"; the two have to
  // change together.
  EXPECT_EQ(c.version, "1.3.0");
  EXPECT_EQ(c.send_directory, "a");
  EXPECT_EQ(c.receive_root_directory, "b");
  // Positional arguments switch saving on by themselves. With --source-dir and --dest-dir it stays
  // off unless --save-to-disk or the environment asks for it.
  EXPECT_TRUE(c.save_to_disk);
  EXPECT_FALSE(c.use_compression);
  EXPECT_EQ(c.compression_level, 5);
  EXPECT_FALSE(c.use_multithreading);
  EXPECT_FALSE(c.use_chunk_serialization);
  EXPECT_FALSE(c.use_sendfile);
  EXPECT_FALSE(c.use_metadata);
  EXPECT_FALSE(c.dry_run);
  EXPECT_FALSE(c.show_progress);
  EXPECT_FALSE(c.use_delete);
  EXPECT_FALSE(c.use_incremental);
  EXPECT_FALSE(c.use_delta);
  EXPECT_FALSE(c.use_tls);
  // 10 MiB, 10 * 1024 * 1024. The explicit value 0 leads back to this default as well.
  EXPECT_EQ(c.chunk_size, 10485760u);
  EXPECT_EQ(c.delta_block_size, 8192u);
  // 256 MiB. A --delta-max below 16384 warns and leaves this value in place.
  EXPECT_EQ(c.delta_max_file_size, 268435456u);
  EXPECT_EQ(c.ssh_port, 22);
  EXPECT_EQ(c.transport, TRANSPORT_TCP);
  // Unset unless a positional destination names a host; a destination from --dest-dir or the
  // environment leaves it unset too.
  EXPECT_FALSE(c.ssh_destination);
  EXPECT_EQ(c.server_host, "127.0.0.1");
  EXPECT_EQ(c.server_port, 8080);
  EXPECT_TRUE(c.exclude_patterns.empty());
  EXPECT_TRUE(c.include_patterns.empty());
  EXPECT_EQ(c.max_size, 0u);
  EXPECT_EQ(c.min_size, 0u);
}

// The table walked by CommandLineTable. Rows are independent, because the log level and the
// environment are set afresh before each, so they can be added or moved freely. Arguments are read
// from left to right and the first thing that ends the parse wins: "--help" before "--bogus" still
// exits with 0. A refused option may bring a second line with a hint, and that line belongs in err
// after the refusal.
const CliCase kCases[] = {
    // --help and the usage errors
    {.args = {"--help"}, .status = 0, .usage = true},
    {.args = {"a", "b", "--help", "--bogus", "c"}, .status = 0, .usage = true},
    // The refusal stands as it is; a line after it says what was probably
    // meant, when that can be told.
    {.args = {"--bogus", "a", "b"}, .status = 1, .err = {"Unknown option: --bogus"}, .usage = true},
    {.args = {"-", "a", "b"}, .status = 1, .err = {"Unknown option: -"}, .usage = true},
    {.args = {"--", "a", "b"}, .status = 1, .err = {"Unknown option: --"}, .usage = true},
    {.args = {"-cm", "a", "b"},
     .status = 1,
     .err = {"Unknown option: -cm", "Hint: give short options one at a time: -c -m"},
     .usage = true},
    {.args = {"-Mnv", "a", "b"},
     .status = 1,
     .err = {"Unknown option: -Mnv", "Hint: give short options one at a time: -M -n -v"},
     .usage = true},
    {.args = {"--bwlimit=10", "a", "b"},
     .status = 1,
     .err = {"Unknown option: --bwlimit=10", "Hint: give the value as the next argument: --bwlimit 10"},
     .usage = true},
    {.args = {"--progress=yes", "a", "b"},
     .status = 1,
     .err = {"Unknown option: --progress=yes", "Hint: --progress takes no value"},
     .usage = true},
    {.args = {"-p22", "a", "b"},
     .status = 1,
     .err = {"Unknown option: -p22", "Hint: give the value as the next argument: -p 22"},
     .usage = true},
    // -c takes a level only when one follows, but it is still a value.
    {.args = {"-c9", "a", "b"},
     .status = 1,
     .err = {"Unknown option: -c9", "Hint: give the value as the next argument: -c 9"},
     .usage = true},
    {.args = {"-mx", "a", "b"}, .status = 1, .err = {"Unknown option: -mx"}, .usage = true},
    {.args = {"-C", "a", "b"}, .status = 1, .err = {"Unknown option: -C"}, .usage = true},
    {.args = {"--progres", "a", "b"},
     .status = 1,
     .err = {"Unknown option: --progres", "Hint: did you mean --progress?"},
     .usage = true},
    {.args = {"-progress", "a", "b"},
     .status = 1,
     .err = {"Unknown option: -progress", "Hint: did you mean --progress?"},
     .usage = true},
    {.args = {"--incremantal", "a", "b"},
     .status = 1,
     .err = {"Unknown option: --incremantal", "Hint: did you mean --incremental?"},
     .usage = true},
    // Two names as near: nothing is guessed.
    {.args = {"--delta-x", "a", "b"}, .status = 1, .err = {"Unknown option: --delta-x"}, .usage = true},
    {.args = {"a", "b", "-p"},
     .status = 1,
     .err = {"Unknown option: -p", "Hint: -p takes a value, which must follow it as the next argument"},
     .usage = true},
    {.args = {"a", "b", "--exclude"},
     .status = 1,
     .err = {"Unknown option: --exclude", "Hint: --exclude takes a value, which must follow it as the next argument"},
     .usage = true},
    // Every argument but the last is a source, in order.
    {.args = {"a", "b", "c"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // Three positional arguments: the last is the destination and the two before it are the
           // sources, in the order given.
           EXPECT_EQ(c.sources, (std::vector<std::string>{"a", "b"}));
           // With several sources this field holds the first, so code that reads it alone sees "a"
           // and not "b".
           EXPECT_EQ(c.send_directory, "a");
           EXPECT_EQ(c.receive_root_directory, "c");
         }},
    {.args = {"a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.sources, std::vector<std::string>{"a"}); }},
    {.args = {"--source-dir", "x", "--dest-dir", "y"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.sources, std::vector<std::string>{"x"}); }},
    {.args = {"--delete", "a", "b", "c"},
     .status = 1,
     .err = {"Error: --delete takes one source at a time; run once for each source"}},
    {.args = {"a"}, .status = 1, .err = {kMsgMissingDest}, .usage = true},
    {.args = {"a"}, .env = {.dest = "/env/dst"}, .status = 1, .err = {kMsgMissingDest}, .usage = true},
    {.args = {"--dest-dir", "y", "a"}, .status = 1, .err = {kMsgMissingDest}, .usage = true},
    {.args = {}, .status = 1, .err = {kMsgNoDirs}, .usage = true},
    {.args = {"--source-dir", "x"}, .status = 1, .err = {kMsgNoDirs}, .usage = true},
    {.args = {}, .env = {.source = "/env/src"}, .status = 1, .err = {kMsgNoDirs}, .usage = true},

    // Plain run and the defaults
    {.args = {"a", "b"}, .status = kRuns, .check = expect_defaults_for_a_b},

    // Compression levels
    {.args = {"-c", "src", "dst"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // "src" is not a number, so -c does not take it as a level: it stays a positional
           // argument and the level keeps its default.
           EXPECT_TRUE(c.use_compression);
           EXPECT_EQ(c.compression_level, 5);
           EXPECT_EQ(c.send_directory, "src");
           EXPECT_EQ(c.receive_root_directory, "dst");
         }},
    {.args = {"-c", "3", "src", "dst"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // Here the "3" is used up as the level, so the source is "src" and not "3".
           EXPECT_TRUE(c.use_compression);
           EXPECT_EQ(c.compression_level, 3);
           EXPECT_EQ(c.send_directory, "src");
         }},
    {.args = {"src", "dst", "-c"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // A -c at the very end has no argument after it to try as a level; that is accepted and
           // not treated as a missing value.
           EXPECT_TRUE(c.use_compression);
           EXPECT_EQ(c.compression_level, 5);
         }},
    {.args = {"-z", "22", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.use_compression);
           // The top of the accepted range; 23 is refused in a row below.
           EXPECT_EQ(c.compression_level, 22);
         }},
    {.args = {"-c", "1", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.compression_level, 1); }},
    // strtol skips leading white space
    {.args = {"-c", " 7", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.compression_level, 7); }},
    // A later -c without a level keeps the earlier one.
    {.args = {"-c", "9", "-c", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.compression_level, 9); }},
    {.args = {"-c", "0", "a", "b"}, .status = 1, .err = {"Error: compression level 0 out of range (must be 1-22)"}},
    {.args = {"-c", "23", "a", "b"}, .status = 1, .err = {"Error: compression level 23 out of range (must be 1-22)"}},
    {.args = {"-c", "", "a", "b"}, .status = 1, .err = {"Error: compression level 0 out of range (must be 1-22)"}},
    {.args = {"-c", "-3", "a", "b"}, .status = 1, .err = {"Error: compression level -3 out of range (must be 1-22)"}},
    // A huge level saturates instead of wrapping into the valid range (2^32 + 5).
    {.args = {"-c", "4294967301", "a", "b"},
     .status = 1,
     .err = {"Error: compression level 2147483647 out of range (must be 1-22)"}},
    // "7x" does not convert whole, so it is left as a positional argument.
    {.args = {"-c", "7x", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // Compression's level is untouched, and the rejected text moves on to the positional
           // arguments. With "a" and "b" that makes three, so "7x" becomes the first source.
           EXPECT_EQ(c.compression_level, 5);
           EXPECT_EQ(c.sources, (std::vector<std::string>{"7x", "a"}));
         }},
    {.args = {"-a", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.use_compression);
           EXPECT_TRUE(c.use_multithreading);
           EXPECT_TRUE(c.use_metadata);
           // Archive mode does not set a level. The next row gives 3 before --archive and finds it
           // still 3.
           EXPECT_EQ(c.compression_level, 5);
         }},
    {.args = {"-c", "3", "--archive", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.compression_level, 3); }},
    // The tree options: each asks the server for what it needs; -a stays
    // -c -m -M and asks for nothing.
    {.args = {"a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // Without a tree option no capability is requested, so the mask of wanted ones is
           // empty.
           EXPECT_FALSE(c.use_tree);
           EXPECT_EQ(c.wanted.mask(), 0u);
         }},
    {.args = {"-a", "a", "b"}, .status = kRuns, .check = [](const Config &c) { EXPECT_EQ(c.wanted.mask(), 0u); }},
    {.args = {"-l", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // -l turns on the tree walk and links, but brings neither hard links nor metadata;
           // --mirror is the option that turns on all of them.
           EXPECT_TRUE(c.use_tree && c.use_links && !c.use_hard_links && !c.use_metadata);
           // Bits 1 and 2. -H gives bits 1 and 3, so bit 1 is what the two share; with both
           // options the mask is 0b0110 | 0b1010 = 0b1110.
           EXPECT_EQ(c.wanted.mask(), 0b0110u);
         }},
    {.args = {"--hard-links", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.use_tree && !c.use_links && c.use_hard_links);
           // Bits 1 and 3: the shared bit and the one for hard links, without bit 2 of -l.
           EXPECT_EQ(c.wanted.mask(), 0b1010u);
         }},
    {.args = {"--links", "-H", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.wanted.mask(), 0b1110u); }},
    {.args = {"-v", "--mirror", "a", "b"},
     .status = kRuns,
     .err = {"INFO: Enabled mirror mode (-M -l -H -S -X)"},
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.use_tree && c.use_links && c.use_hard_links && c.use_metadata && c.use_sparse && c.use_xattrs);
           // Unlike -a, mirror mode leaves compression and threads alone.
           EXPECT_FALSE(c.use_compression || c.use_multithreading);
           // The union of what the parts ask for: 0b0110 from -l, 0b1010 from -H, 0b100010 from -S
           // and 0b1000010 from -X give 0b1101110. -M adds no bit of its own.
           EXPECT_EQ(c.wanted.mask(), 0b1101110u);
         }},
    // A sparse file or an attribute travels in an entry, without the tree
    // walk: links are still followed.
    {.args = {"-S", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.use_sparse && !c.use_tree);
           // Bit 5 for sparse files, along with bit 1, which -l, -H and -X ask for as well.
           EXPECT_EQ(c.wanted.mask(), 0b100010u);
         }},
    {.args = {"--xattrs", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.use_xattrs && !c.use_tree);
           // Bit 6 for attributes, again with bit 1.
           EXPECT_EQ(c.wanted.mask(), 0b1000010u);
         }},
    {.args = {"-v", "-l", "-H", "a", "b"},
     .status = kRuns,
     .err = {"INFO: Enabled symbolic links as links", "INFO: Enabled hard links as links"}},
    // --partial asks for its bit alone, and brings the metadata its key needs.
    {.args = {"-v", "--partial", "a", "b"},
     .status = kRuns,
     .err = {"INFO: Enabling metadata preservation for --partial"},
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.use_metadata);
           // --partial names --incremental and --delta in its help text, but it does not switch
           // incremental mode on: a first run can keep a cut file without it.
           EXPECT_FALSE(c.use_tree || c.use_incremental);
           // Bit 12 and nothing else. Bit 1, which the options above have in common, is absent.
           EXPECT_EQ(c.wanted.mask(), 1u << 12);
         }},
    {.args = {"--partial", "-M", "--incremental", "--delta", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.use_metadata && c.use_incremental && c.use_delta);
           // Adding --incremental and --delta to a real run asks for nothing further; the mask is
           // the same as for --partial alone.
           EXPECT_EQ(c.wanted.mask(), 1u << 12);
         }},
    // The report is welcome from any server and needed only by -i; a dry
    // run asks the server only with checks or deletion.
    {.args = {"a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // Two sets are kept apart: welcome holds what the client can make use of if the server
           // has it, wanted what the run asks for. Without -i the report is in the first and not
           // in the second.
           EXPECT_TRUE(c.welcome.has(Capability::Report));
           EXPECT_FALSE(c.itemize_changes);
         }},
    {.args = {"-i", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.itemize_changes);
           // Bit 7 is the report, which -i moves from welcome to wanted. In the dry-run rows
           // below, bit 8 appears with --incremental or --delete, and -n alone leaves the mask at
           // 0.
           EXPECT_EQ(c.wanted.mask(), 1u << 7);
         }},
    {.args = {"--itemize-changes", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_TRUE(c.itemize_changes); }},
    {.args = {"-n", "a", "b"}, .status = kRuns, .check = [](const Config &c) { EXPECT_EQ(c.wanted.mask(), 0u); }},
    {.args = {"-n", "--incremental", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.wanted.mask(), 1u << 8); }},
    {.args = {"-n", "--delete", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.wanted.mask(), 1u << 8); }},
    {.args = {"-n", "-i", "--delete", "--exclude", "*.o", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.wanted.mask(), (1u << 4) | (1u << 7) | (1u << 8)); }},

    // INFO lines appear only for options after -v.
    {.args = {"-v", "-c", "9", "a", "b"},
     .status = kRuns,
     .err = {"INFO: Enabled Compression", "INFO: Set Compression level to 9"},
     .check = [](const Config &c) { EXPECT_EQ(c.compression_level, 9); }},
    {.args = {"-c", "9", "-v", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.compression_level, 9); }},
    {.args = {"--verbose", "-a", "-M", "-m", "-s", "a", "b"},
     .status = kRuns,
     .err = {"INFO: Enabled archive mode (-c -m -M)", "INFO: Enabled metadata preservation",
             "INFO: Enabled Multithreading", "INFO: Enabled Chunk Serialization"},
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.use_chunk_serialization);
           // Reads the live process-wide level and not a field of the Config. That works because
           // the check is called straight after the parse; the next row's reset() lowers the level
           // again.
           EXPECT_EQ(get_log_level(), LOG_LEVEL_DEBUG);
         }},
    {.args = {"-m", "-v", "--sendfile", "a", "b"},
     .status = kRuns,
     .err = {"INFO: Enabled sendfile"},
     .check =
         [](const Config &c) {
           // The mode check ran after all options were read, and -m does not conflict with
           // sendfile. The -m line is missing from err because -v comes after it.
           EXPECT_TRUE(c.use_sendfile);
           EXPECT_TRUE(c.use_multithreading);
         }},
    {.args = {"-v", "--incremental", "a", "b"},
     .status = kRuns,
     .err = {"INFO: Enabling metadata preservation for --incremental"},
     .check = [](const Config &c) { EXPECT_TRUE(c.use_metadata); }},
    {.args = {"-v", "-M", "--incremental", "a", "b"}, .status = kRuns, .err = {"INFO: Enabled metadata preservation"}},

    // Positional against option directories, and the environment
    {.args = {"--source-dir", "x", "--dest-dir", "y", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // Positional arguments win over --source-dir and --dest-dir wherever both are given,
           // and saving is on as for a plain "a b".
           EXPECT_EQ(c.send_directory, "a");
           EXPECT_EQ(c.receive_root_directory, "b");
           EXPECT_TRUE(c.save_to_disk);
         }},
    {.args = {"--source-dir", "x", "--dest-dir", "y"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           EXPECT_EQ(c.send_directory, "x");
           EXPECT_EQ(c.receive_root_directory, "y");
           // Directories given by option do not imply saving, unlike positional ones.
           EXPECT_FALSE(c.save_to_disk);
         }},
    {.args = {"--source-dir", "-x", "--dest-dir", "--help"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // An option that needs a value takes the next argument whatever it looks like, so "-x"
           // is a directory here and "--help" does not print the usage text.
           EXPECT_EQ(c.send_directory, "-x");
           EXPECT_EQ(c.receive_root_directory, "--help");
         }},
    {.args = {"--source-dir", "x", "--source-dir", "y", "--dest-dir", "z", "--cert", "c1", "--cert", "c2"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // For an option with a single value the last one given counts. The pattern options
           // differ: they add to a list.
           EXPECT_EQ(c.send_directory, "y");
           EXPECT_EQ(c.tls_cert, "c2");
         }},
    {.args = {},
     .env = {.source = "/env/src", .dest = "/env/dst"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // With no arguments at all the two variables are enough for a run.
           EXPECT_EQ(c.send_directory, "/env/src");
           EXPECT_EQ(c.receive_root_directory, "/env/dst");
           // The save variable is unset in this row, and directories from the environment do not
           // imply saving.
           EXPECT_FALSE(c.save_to_disk);
         }},
    {.args = {},
     .env = {.source = "s", .dest = "d", .save = "true"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_TRUE(c.save_to_disk); }},
    {.args = {},
     .env = {.source = "s", .dest = "d", .save = "1"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_TRUE(c.save_to_disk); }},
    {.args = {},
     .env = {.source = "s", .dest = "d", .save = "TRUE"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_FALSE(c.save_to_disk); }},
    {.args = {},
     .env = {.source = "s", .dest = "d", .save = "yes"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_FALSE(c.save_to_disk); }},
    {.args = {"--save-to-disk"},
     .env = {.source = "s", .dest = "d"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_TRUE(c.save_to_disk); }},
    {.args = {"--source-dir", "x"},
     .env = {.source = "/env/src", .dest = "/env/dst"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // The sources of a setting are mixed one by one: the option replaces the environment's
           // source, and the environment still supplies the destination.
           EXPECT_EQ(c.send_directory, "x");
           EXPECT_EQ(c.receive_root_directory, "/env/dst");
         }},
    // The environment is not consulted when both positionals are given.
    {.args = {"a", "b"},
     .env = {.source = "/env/src", .dest = "/env/dst", .save = "0"},
     .status = kRuns,
     .check = expect_defaults_for_a_b},
    // A destination from the environment is taken literally, never as SSH.
    {.args = {},
     .env = {.source = "s", .dest = "host:/d"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // The same text as a positional argument would select SSH.
           EXPECT_EQ(c.transport, TRANSPORT_TCP);
           EXPECT_EQ(c.receive_root_directory, "host:/d");
         }},

    // Remote destinations
    {.args = {"src", "user@host:/dst"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           EXPECT_EQ(c.transport, TRANSPORT_SSH);
           // The destination is kept whole for the SSH side, while receive_root_directory gets
           // just the path after the colon.
           EXPECT_EQ(c.ssh_destination, "user@host:/dst");
           EXPECT_EQ(c.receive_root_directory, "/dst");
         }},
    {.args = {"src", "./dir:x"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // A colon alone does not make a host. Writing a local path as "./dir:x" keeps it a
           // directory for the TCP transport.
           EXPECT_EQ(c.transport, TRANSPORT_TCP);
           EXPECT_EQ(c.receive_root_directory, "./dir:x");
         }},
    {.args = {"-f", "src", "user@host:/dst"}, .status = 1, .err = {kMsgSendfileSsh}},
    {.args = {"-f", "--source-dir", "src", "--dest-dir", "user@host:/dst"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // The row above refuses -f for this very destination given as a positional argument.
           // Through --dest-dir it is taken literally, so the transport stays TCP and sendfile is
           // allowed.
           EXPECT_TRUE(c.use_sendfile);
           EXPECT_EQ(c.transport, TRANSPORT_TCP);
           EXPECT_EQ(c.receive_root_directory, "user@host:/dst");
           EXPECT_FALSE(c.ssh_destination);
         }},

    // Validation, in its order
    {.args = {"-a", "-f", "a", "b"}, .status = 1, .err = {kMsgSendfileCombo}},
    {.args = {"-c", "-f", "a", "b"}, .status = 1, .err = {kMsgSendfileCombo}},
    {.args = {"-s", "-f", "a", "b"}, .status = 1, .err = {kMsgSendfileCombo}},
    {.args = {"-s", "-f", "a", "h:/b"}, .status = 1, .err = {kMsgSendfileCombo}},
    {.args = {"-f", "-c", "0", "a", "b"}, .status = 1, .err = {kMsgSendfileCombo}},
    {.args = {"--incremental", "-s", "a", "b"}, .status = 1, .err = {kMsgIncrementalChunks}},
    {.args = {"--incremental", "--delta", "-s", "a", "b"}, .status = 1, .err = {kMsgIncrementalChunks}},
    {.args = {"--delta", "-s", "a", "b"}, .status = 1, .err = {kMsgDeltaAlone}},
    {.args = {"--incremental", "--delta", "-f", "a", "b"}, .status = 1, .err = {kMsgDeltaSendfile}},
    {.args = {"--delta", "a", "b"}, .status = 1, .err = {kMsgDeltaAlone}},
    {.args = {"--incremental", "--delta", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.use_incremental);
           EXPECT_TRUE(c.use_delta);
           // Nothing on this command line asks for metadata; --incremental turns it on, as a later
           // row with -f shows too.
           EXPECT_TRUE(c.use_metadata);
         }},
    {.args = {"--incremental", "-f", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_TRUE(c.use_metadata); }},
    {.args = {"--tls", "--cert", "c", "a", "b"}, .status = 1, .err = {kMsgTls}},
    {.args = {"--tls", "--key", "k", "a", "b"}, .status = 1, .err = {kMsgTls}},
    {.args = {"--tls", "--delta", "a", "b"}, .status = 1, .err = {kMsgDeltaAlone}},
    {.args = {"--tls", "-c", "0", "a", "b"},
     .status = 1,
     .err = {"Error: compression level 0 out of range (must be 1-22)"}},
    // No certificate at all: for a server that asks for none.
    {.args = {"--tls", "--ca", "ca.pem", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // --tls by itself with a CA is a complete setting: the pair of certificate and key may
           // be missing as long as both are.
           EXPECT_TRUE(c.use_tls);
           EXPECT_FALSE(c.tls_cert);
           EXPECT_FALSE(c.tls_key);
         }},
    {.args = {"--tls", "--cert", "c", "--key", "k", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           EXPECT_TRUE(c.use_tls);
           EXPECT_EQ(c.tls_cert, "c");
           EXPECT_EQ(c.tls_key, "k");
           // The CA file is optional when a certificate and key are given; it stays unset and no
           // error is raised.
           EXPECT_FALSE(c.tls_ca);
         }},
    {.args = {"--tls", "--cert", "c", "--key", "k", "--ca", "ca.pem", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.tls_ca, "ca.pem"); }},

    // The whole-run view
    {.args = {"--info=progress2", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // The whole-run view has a flag of its own. It does not turn on --progress, so the two
           // can be told apart later.
           EXPECT_TRUE(c.show_progress_view);
           EXPECT_FALSE(c.show_progress);
         }},
    {.args = {"--info", "progress2", "-a", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_TRUE(c.show_progress_view); }},
    {.args = {"--info", "stats2", "a", "b"},
     .status = 1,
     .err = {"Error: --info takes only progress2 (the progress of the whole transfer), not 'stats2'"}},

    // How an SSH host is reached
    {.args = {"-e", "ssh -i 'my key' -o \"User x\"", "--server-program", "/opt/tw/bin/tarnwell-server", "a", "h:/d"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // Recorded as typed, quotes included. The parser still looks inside it: the rows below
           // refuse an unclosed quote and a command of blanks before any run starts.
           EXPECT_EQ(c.ssh_command, "ssh -i 'my key' -o \"User x\"");
           EXPECT_EQ(c.server_program, "/opt/tw/bin/tarnwell-server");
           EXPECT_EQ(c.transport, TRANSPORT_SSH);
         }},
    {.args = {"--rsh", "ssh", "a", "b"},
     .status = 1,
     .err = {"Error: -e/--rsh and --server-program need an SSH destination (host:/path)"}},
    {.args = {"--server-program", "tw", "a", "b"},
     .status = 1,
     .err = {"Error: -e/--rsh and --server-program need an SSH destination (host:/path)"}},
    {.args = {"-e", "ssh 'oops", "a", "h:/d"},
     .status = 1,
     .err = {"Error: the -e/--rsh command has an unclosed single quote"}},
    {.args = {"-e", "  ", "a", "h:/d"}, .status = 1, .err = {"Error: the -e/--rsh command is empty"}},
    {.args = {"--server-program", "tw;rm -rf x", "a", "h:/d"},
     .status = 1,
     .err = {"Error: --server-program 'tw;rm -rf x' is read by the remote shell: give a path of letters, digits and "
             "/ . _ + - ~ only"}},
    {.args = {"--server-program", "-x", "a", "h:/d"},
     .status = 1,
     .err = {"Error: --server-program '-x' is read by the remote shell: give a path of letters, digits and / . _ + - "
             "~ only"}},
    // -p is the SSH port: without an SSH destination it warns once, and runs.
    {.args = {"-p", "9000", "a", "b"},
     .status = kRuns,
     .err = {"Warning: -p is the SSH port and has no effect here; the server's TCP port is --server-port"},
     .check = [](const Config &c) { EXPECT_EQ(c.server_port, 8080); }},
    {.args = {"-p", "2222", "a", "h:/d"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.ssh_port, 2222); }},

    // Bandwidth limit
    {.args = {"--bwlimit", "0", "a", "b"}, .status = 1, .err = {kMsgBwPositive}},
    {.args = {"--bwlimit", "10k", "a", "b"}, .status = 1, .err = {kMsgBwPositive}},
    {.args = {"--bwlimit", "", "a", "b"}, .status = 1, .err = {kMsgBwPositive}},
    {.args = {"--bwlimit", "99999999999999999999999", "a", "b"}, .status = 1, .err = {kMsgBwPositive}},
    {.args = {"--bwlimit", "18014398509481984", "a", "b"}, .status = 1, .err = {kMsgBwLarge}},
    // strtoull negates "-1" into the largest value.
    {.args = {"--bwlimit", "-1", "a", "b"}, .status = 1, .err = {kMsgBwLarge}},
    // ... and a large negative one round into range: no limit anybody asked for.
    {.args = {"--bwlimit", "-18446744073709551615", "a", "b"}, .status = 1, .err = {kMsgBwPositive}},
    {.args = {"--bwlimit", " -18446744073709550592", "a", "b"}, .status = 1, .err = {kMsgBwPositive}},
    {.args = {"-v", "--bwlimit", "18014398509481983", "a", "b"},
     .status = kRuns,
     .err = {"INFO: Set bandwidth limit to 18014398509481983 KB/s"}},
    {.args = {"--bwlimit", "100", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.bwlimit, 102400u); }},
    {.args = {"a", "b", "--bwlimit"},
     .status = 1,
     .err = {"Unknown option: --bwlimit", "Hint: --bwlimit takes a value, which must follow it as the next argument"},
     .usage = true},

    // Delta sizes: out of range warns and keeps what was there.
    {.args = {"--delta-block", "512", "a", "b"},
     .status = kRuns,
     .err = {"Warning: --delta-block value 512 out of range, using default"},
     .check = [](const Config &c) { EXPECT_EQ(c.delta_block_size, 8192u); }},
    {.args = {"--delta-block", "70000", "a", "b"},
     .status = kRuns,
     .err = {"Warning: --delta-block value 70000 out of range, using default"},
     .check = [](const Config &c) { EXPECT_EQ(c.delta_block_size, 8192u); }},
    {.args = {"--delta-block", "1024", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.delta_block_size, 1024u); }},
    {.args = {"--delta-block", "65536", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.delta_block_size, 65536u); }},
    {.args = {"--delta-block", "4096", "--delta-block", "2048", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.delta_block_size, 2048u); }},
    // A value that is no number is refused, not read as 0.
    {.args = {"--delta-block", "4096", "--delta-block", "x", "a", "b"},
     .status = 1,
     .err = {bad_size("--delta-block", "x")}},
    // 2^32 + 4096 must not wrap into range.
    {.args = {"--delta-block", "4294971392", "a", "b"},
     .status = kRuns,
     .err = {"Warning: --delta-block value 4294971392 out of range, using default"},
     .check = [](const Config &c) { EXPECT_EQ(c.delta_block_size, 8192u); }},
    {.args = {"--delta-max", "16383", "a", "b"},
     .status = kRuns,
     .err = {"Warning: --delta-max value 16383 too small, using default"},
     .check = [](const Config &c) { EXPECT_EQ(c.delta_max_file_size, 268435456u); }},
    {.args = {"--delta-max", "16384", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.delta_max_file_size, 16384u); }},
    // A warning does not stop a later error.
    {.args = {"--delta-max", "1", "a"},
     .status = 1,
     .err = {"Warning: --delta-max value 1 too small, using default", kMsgMissingDest},
     .usage = true},

    // Values and patterns
    {.args = {"--chunk-size", "0", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.chunk_size, 10485760u); }},
    {.args = {"--chunk-size", "4096", "--chunk-size", "0", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.chunk_size, 4096u); }},
    {.args = {"--exclude", "--help", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // The argument after --exclude is a pattern even when it reads like an option, and the
           // two positional arguments after it keep their places.
           EXPECT_EQ(c.exclude_patterns, std::vector<std::string>{"--help"});
           EXPECT_EQ(c.send_directory, "a");
           EXPECT_EQ(c.receive_root_directory, "b");
         }},
    // A pattern with a '/' matches the path, and one that ends in '/'
    // prunes a directory: both are taken as given.
    {.args = {"--include", "docs/*.md", "--delete", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.include_patterns, std::vector<std::string>{"docs/*.md"}); }},
    {.args = {"--exclude", "*.o", "--exclude", "build/", "--exclude", "/top/**.c", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // Repeated --exclude options add up, in the order given, and the slashes and stars are
           // stored unchanged.
           EXPECT_EQ(c.exclude_patterns, (std::vector<std::string>{"*.o", "build/", "/top/**.c"}));
         }},
    // Nothing but '/' can match no name: refused in either list.
    {.args = {"--exclude", "/", "a", "b"}, .status = 1, .err = {"Error: --exclude pattern '/': it can match no name"}},
    {.args = {"--delete", "--include", "//", "a", "b"},
     .status = 1,
     .err = {"Error: --include pattern '//': it can match no name"}},
    {.args = {"--exclude-from", "/nonexistent/patterns", "a", "b"},
     .status = 1,
     .err = {"Error: --exclude-from /nonexistent/patterns: No such file or directory"}},
    // An unset variable in a script: "--include $PATTERN".
    {.args = {"--delete", "--include", "", "a", "b"},
     .status = 1,
     .err = {"Error: --include pattern is empty; it would match no file name"}},
    // An empty exclusion keeps out nothing, as before.
    {.args = {"--exclude", "", "a", "b"}, .status = kRuns},
    {.args = {"--exclude", "*.tmp", "--include", "*.c", "a", "--exclude", "*.o", "b", "--include", "*.h"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // Options may stand before, between and after the positional arguments. Each list keeps
           // the order of its own options, whatever is mixed in between.
           EXPECT_EQ(c.exclude_patterns, (std::vector<std::string>{"*.tmp", "*.o"}));
           EXPECT_EQ(c.include_patterns, (std::vector<std::string>{"*.c", "*.h"}));
         }},
    {.args = {"-p", "2222", "--server-host", "10.1.2.3", "--server-port", "9000", "--max-size", "100", "--min-size",
              "1", "-n", "--delete", "--progress", "a", "b"},
     .status = kRuns,
     .err = {"Warning: -p is the SSH port and has no effect here; the server's TCP port is --server-port"},
     .check =
         [](const Config &c) {
           // The warning does not discard the value: the port is still stored although this run
           // goes over TCP.
           EXPECT_EQ(c.ssh_port, 2222);
           EXPECT_EQ(c.server_host, "10.1.2.3");
           EXPECT_EQ(c.server_port, 9000);
           // A plain number of bytes, passed through unscaled.
           EXPECT_EQ(c.max_size, 100u);
           EXPECT_EQ(c.min_size, 1u);
           EXPECT_TRUE(c.dry_run);
           EXPECT_TRUE(c.use_delete);
           EXPECT_TRUE(c.show_progress);
         }},

    // Ports: whole numbers from 1 to 65535, or the run is refused before
    // anything is tried.
    {.args = {"--server-port", "1", "a", "b"},
     .status = kRuns,
     .check = [](const Config &c) { EXPECT_EQ(c.server_port, 1); }},
    {.args = {"--server-port", "65535", "-p", "65535", "a", "b"},
     .status = kRuns,
     .err = {"Warning: -p is the SSH port and has no effect here; the server's TCP port is --server-port"},
     .check =
         [](const Config &c) {
           // The top of the range is included for both ports; 65536 is refused below.
           EXPECT_EQ(c.server_port, 65535);
           EXPECT_EQ(c.ssh_port, 65535);
         }},
    {.args = {"--server-port", "125309", "a", "b"},
     .status = 1,
     .err = {"Error: invalid server port '125309' (must be 1-65535)"}},
    {.args = {"--server-port", "abc", "a", "b"},
     .status = 1,
     .err = {"Error: invalid server port 'abc' (must be 1-65535)"}},
    {.args = {"--server-port", "0", "a", "b"},
     .status = 1,
     .err = {"Error: invalid server port '0' (must be 1-65535)"}},
    {.args = {"--server-port", "65536", "a", "b"},
     .status = 1,
     .err = {"Error: invalid server port '65536' (must be 1-65535)"}},
    {.args = {"--server-port", "-1", "a", "b"},
     .status = 1,
     .err = {"Error: invalid server port '-1' (must be 1-65535)"}},
    {.args = {"--server-port", "80x", "a", "b"},
     .status = 1,
     .err = {"Error: invalid server port '80x' (must be 1-65535)"}},
    {.args = {"--server-port", "", "a", "b"}, .status = 1, .err = {"Error: invalid server port '' (must be 1-65535)"}},
    {.args = {"--server-port", " 80", "a", "b"},
     .status = 1,
     .err = {"Error: invalid server port ' 80' (must be 1-65535)"}},
    {.args = {"--server-port", "+80", "a", "b"},
     .status = 1,
     .err = {"Error: invalid server port '+80' (must be 1-65535)"}},
    // 2^32 + 8080 must not wrap into range.
    {.args = {"--server-port", "4294975376", "a", "b"},
     .status = 1,
     .err = {"Error: invalid server port '4294975376' (must be 1-65535)"}},
    {.args = {"--server-port", "99999999999999999999", "a", "b"},
     .status = 1,
     .err = {"Error: invalid server port '99999999999999999999' (must be 1-65535)"}},
    {.args = {"-p", "x", "--dry-run", "a", "b"}, .status = 1, .err = {"Error: invalid SSH port 'x' (must be 1-65535)"}},
    {.args = {"-p", "70000", "a", "b"}, .status = 1, .err = {"Error: invalid SSH port '70000' (must be 1-65535)"}},
    // A bad number stops the parse where it stands: later errors are not reached.
    {.args = {"--server-port", "0", "a"}, .status = 1, .err = {"Error: invalid server port '0' (must be 1-65535)"}},

    // Numbers without a range must still be whole numbers.
    {.args = {"--max-size", "12abc", "a", "b"}, .status = 1, .err = {bad_size("--max-size", "12abc")}},
    {.args = {"--min-size", "-1", "a", "b"}, .status = 1, .err = {bad_size("--min-size", "-1")}},
    {.args = {"--min-size", "", "a", "b"}, .status = 1, .err = {bad_size("--min-size", "")}},
    {.args = {"--chunk-size", "1e6", "a", "b"}, .status = 1, .err = {bad_size("--chunk-size", "1e6")}},
    {.args = {"--chunk-size", "18446744073709551616", "a", "b"},
     .status = 1,
     .err = {huge_size("--chunk-size", "18446744073709551616")}},
    {.args = {"--delta-max", "lots", "a", "b"}, .status = 1, .err = {bad_size("--delta-max", "lots")}},
    {.args = {"--max-size", "18446744073709551615", "--min-size", "0", "a", "b"},
     .status = kRuns,
     .check =
         [](const Config &c) {
           // 2^64 - 1, the largest size there is, must arrive whole. One more is refused in a row
           // above and not wrapped to 0.
           EXPECT_EQ(c.max_size, 18446744073709551615u);
           EXPECT_EQ(c.min_size, 0u);
         }},

    // The idle deadline: 120 seconds unless told, 0 turns it off.
    {.args = {"a", "b"}, .status = kRuns, .timeout = 120},
    {.args = {"--timeout", "0", "a", "b"}, .status = kRuns, .timeout = 0},
    {.args = {"--timeout", "5", "--timeout", "86400", "a", "b"}, .status = kRuns, .timeout = 86400},
    {.args = {"--timeout", "86401", "a", "b"},
     .status = 1,
     .err = {"Error: invalid --timeout '86401' (must be 0-86400)"}},
    {.args = {"--timeout", "-1", "a", "b"}, .status = 1, .err = {"Error: invalid --timeout '-1' (must be 0-86400)"}},
    {.args = {"--timeout", "2s", "a", "b"}, .status = 1, .err = {"Error: invalid --timeout '2s' (must be 0-86400)"}},
    {.args = {"a", "b", "--timeout"},
     .status = 1,
     .err = {"Unknown option: --timeout", "Hint: --timeout takes a value, which must follow it as the next argument"},
     .usage = true},
};

// Turns an argument list into one line for failure messages. The quotes keep empty arguments and
// blanks visible: {"-c", "", "a"} becomes '-c' '' 'a'.
std::string joined(const std::vector<std::string> &args) {
  std::string s;
  for (const auto &a : args) s += (s.empty() ? "" : " ") + ("'" + a + "'");
  return s;
}

// A log line "YYYY-MM-DD hh:mm:ss [LEVEL]: message" as "LEVEL: message";
// any other line unchanged.
std::string without_timestamp(const std::string &line) {
  // The pattern a log line must begin with: 'd' stands for any digit, every other character for
  // itself.
  static const char shape[] = "dddd-dd-dd dd:dd:dd [";
  // sizeof counts the terminating null, so one is taken off, leaving 21 characters.
  const std::size_t n = sizeof shape - 1;
  // A line must be longer than the pattern, which also keeps line[i] in range in the loop below.
  // Short messages come back as they are.
  if (line.size() <= n) return line;
  for (std::size_t i = 0; i < n; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // At a 'd' the line needs a digit, elsewhere the exact character. The first mismatch shows
    // that this is no log line, so messages such as "Error: ..." pass through untouched.
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return line;
  }
  // The level starts right after the '[' at index 21. The first "]: " from there ends it, so a
  // later one inside the message is left alone.
  const std::size_t close = line.find("]: ", n);
  if (close == std::string::npos) return line;
  // For "[INFO]: text" the bracket closes at 25, so four characters from 21 give "INFO"; adding 3
  // skips "]: " and the message starts at 28.
  return line.substr(n, close - n) + ": " + line.substr(close + 3);
}

// Splits captured text into lines without their timestamps, so a row can list log lines and plain
// errors together. Empty text gives an empty list, which is what a row without err expects. A
// missing newline at the end makes no difference, but a blank line in the middle counts as a line.
std::vector<std::string> err_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(without_timestamp(line));
  return lines;
}

// Null removes the variable, which is not the same as setting it to an empty string. The 1 passed
// to setenv replaces a value that is already there.
void set_or_unset(const char *name, const char *value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

// What the program does after parsing: runs, or exits with 0 or 1.
int exit_status(ParseStep step) {
  // There is no default label, so a compiler that checks enum switches can point here when
  // ParseStep grows.
  switch (step) {
    case ParseStep::GoOn:
      return kRuns;
    case ParseStep::Stop:
      return 0;
    case ParseStep::Fail:
      return 1;
  }
  // Matches neither kRuns nor any exit status used in the tests, so a value outside the cases
  // above fails the comparison and cannot pass by accident.
  return -2;
}

// Holds no data of its own: what needs care between tests lives in the process, namely the log
// level and three environment variables. The helpers are static for that reason.
class ClientCliTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // Also unsets the three variables, because the last parse of a test leaves them as it set them
  // and a later test in the same process would read them.
  void TearDown() override {
    reset();
    set_env({});
  }

  // Parsing touches process-wide state: put it back between cases.
  static void reset() { set_log_level(LOG_LEVEL_WARNING); }
  // Handles all three variables on every call, so one that a previous row set is gone when the
  // next row does not mention it.
  static void set_env(const Env &env) {
    set_or_unset("TARNWELL_SOURCE_DIR", env.source);
    set_or_unset("TARNWELL_DEST_DIR", env.dest);
    set_or_unset("TARNWELL_SAVE_TO_DISK", env.save);
  }

  // What one call left behind. For parse() the status is kRuns or an exit status, and config is
  // null unless the parser handed one over. For run_main() the status is the value client_main
  // returned and config stays null.
  struct Outcome {
    int status;
    std::unique_ptr<Config> config;
    std::string out;
    std::string err;
  };

  // Runs the parser once as main() would. The environment is set first, since the parser may read
  // it, and it is left in place afterwards. The log level is not reset here: a caller that may
  // follow a run with -v has to call reset() itself.
  static Outcome parse(const std::vector<std::string> &args, const Env &env) {
    set_env(env);
    // The strings own the characters that argv points to and must outlive the call. The first is
    // the program name, which the parser does not treat as an argument.
    std::vector<std::string> storage{"tarnwell"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers are taken once storage is complete. Adding a string later could move the
    // others, and short strings keep their characters inside the object, so earlier pointers would
    // dangle.
    for (auto &s : storage) argv.push_back(s.data());
    // main() receives a null after its last argument, so the parser gets one too. It is not part
    // of the count, which comes from storage.
    argv.push_back(nullptr);

    Outcome o;
    // Capturing starts right before the call, so the streams hold what the parser wrote and
    // nothing from the set-up.
    test::CaptureFd out(STDOUT_FILENO);
    test::CaptureFd err(STDERR_FILENO);
    o.status = exit_status(client_parse_args(static_cast<int>(storage.size()), argv.data(), &o.config));
    o.err = err.finish();
    o.out = out.finish();
    return o;
  }
};

// Runs every row of kCases through parse(). Most checks are EXPECTs, so one wrong row is reported
// with its command line and the walk goes on.
TEST_F(ClientCliTest, CommandLineTable) {
  for (const CliCase &c : kCases) {
    SCOPED_TRACE(joined(c.args));
    // Needed because -v raises the process-wide log level. Without it the row "-c 9 -v a b" and
    // those after it would print INFO lines they do not expect.
    reset();
    Outcome o = parse(c.args, c.env);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(err_lines(o.err), c.err);
    // Standard output is either the whole usage text or nothing; a stray line there fails the row.
    EXPECT_EQ(o.out, c.usage ? std::string(kUsage) : std::string());
    if (c.status == kRuns) {
      // An ASSERT because the next lines dereference the Config. If it is missing the test ends
      // here and the remaining rows are not run.
      ASSERT_NE(o.config, nullptr);
      if (c.check) c.check(*o.config);
      // Rows that do not set a timeout carry -1 and are skipped; 0 is compared like any other
      // value.
      if (c.timeout >= 0) {
        EXPECT_EQ(o.config->timeout, c.timeout);
      }
    } else {
      // A parse that stops or fails must not hand over a Config, so a caller cannot go on with
      // half-read settings.
      EXPECT_EQ(o.config, nullptr);
    }
  }
}

// --delete with anything left out asks the server to keep it, which only a
// server with Capability::Filters can; --delete-excluded deletes it, so
// nothing is asked, and implies --delete.
TEST_F(ClientCliTest, DeleteWithFiltersAsksTheServerToKeepWhatTheyLeaveOut) {
  struct Case {
    std::vector<std::string> flags;
    // Whether Capability::Filters must be among the wanted ones; other bits are not looked at.
    bool wanted;
    // The expected use_delete, which shows that --delete-excluded alone is enough to turn deletion
    // on.
    bool deletes;
  };
  // Any filter counts, by name or by size: even --min-size 1 leaves something out, namely empty
  // files. Without deletion a filter asks for nothing, because what is left out is simply not
  // sent.
  const Case cases[] = {
      {{"--delete"}, false, true},
      {{"--exclude", "*.o"}, false, false},
      {{"--delete", "--exclude", "*.o"}, true, true},
      {{"--delete", "--exclude", "build/"}, true, true},
      {{"--delete", "--include", "*.c"}, true, true},
      {{"--delete", "--max-size", "1K"}, true, true},
      {{"--delete", "--min-size", "1"}, true, true},
      // An empty exclusion keeps out nothing.
      {{"--delete", "--exclude", ""}, false, true},
      {{"--delete", "--delete-excluded", "--exclude", "*.o", "--max-size", "1K"}, false, true},
      {{"--delete-excluded", "--exclude", "*.o"}, false, true},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.flags;
    // The flags come first, so an option's value cannot be mistaken for one of the two
    // directories.
    args.insert(args.end(), {"a", "b"});
    SCOPED_TRACE(joined(args));
    reset();
    Outcome o = parse(args, {});
    ASSERT_EQ(o.status, kRuns) << o.err;
    // In the table this is the 1 << 4 that "-n -i --delete --exclude" adds to the bits for the
    // report and the dry run.
    EXPECT_EQ(o.config->wanted.has(Capability::Filters), c.wanted);
    EXPECT_EQ(o.config->use_delete, c.deletes);
  }
}

// Pattern files: one pattern a line, '#' comment lines and blank lines
// skipped, CRLF ends taken; a bad line is named with its number.
TEST_F(ClientCliTest, PatternFilesTakeOnePatternALine) {
  test::TempDir dir;
  const std::string excludes = dir.sub("excludes");
  const std::string includes = dir.sub("includes");
  const std::string bad = dir.sub("bad");
  // Packs the edge cases into one file: a comment, an empty line, a CRLF end, a line of two
  // blanks, a comment that would otherwise be a pattern, and a last line without a newline.
  test::write_file(excludes, "# build output\n\n*.o\r\nbuild/\n  \n#*.c\n/top/**.tmp");
  test::write_file(includes, "*.c\n\n*.h\n");
  test::write_file(bad, "*.o\n# fine\n/\n");
  reset();
  // "first" is given before the file, so it has to come before the file's patterns in the list:
  // both kinds of option add to the same list in command-line order.
  Outcome o = parse({"--exclude", "first", "--exclude-from", excludes, "--include-from", includes, "a", "b"}, {});
  ASSERT_EQ(o.status, kRuns) << o.err;
  // A line of blanks is a pattern of blanks: only an empty line is skipped.
  EXPECT_EQ(o.config->exclude_patterns, (std::vector<std::string>{"first", "*.o", "build/", "  ", "/top/**.tmp"}));
  // The include file ends with a newline, which must not produce an empty pattern: an empty
  // --include is an error on the command line.
  EXPECT_EQ(o.config->include_patterns, (std::vector<std::string>{"*.c", "*.h"}));

  reset();
  o = parse({"--exclude-from", bad, "a", "b"}, {});
  EXPECT_EQ(o.status, 1);
  // The message names the option, the file and the line, so a user can find the pattern in a long
  // list.
  EXPECT_EQ(err_lines(o.err),
            std::vector<std::string>{"Error: --exclude-from " + bad + " line 3: pattern '/': it can match no name"});
}

TEST_F(ClientCliTest, UsageTextIsExact) {
  test::CaptureFd out(STDOUT_FILENO);
  // Calls the function directly, so a failure here points to the text itself and not to the
  // parser's choice of when to print it.
  print_usage();
  EXPECT_EQ(out.finish(), kUsage);
}

// Sizes take K, M or G in either case, as powers of 1024; anything else, or
// a value past 2^64-1, is refused with status 1 and no usage text.
TEST_F(ClientCliTest, SizesTakeBinarySuffixes) {
  // An option and the setting it fills, so one list of values can be run against four options.
  // --delta-block is left out because its range ends at 65536 and a value such as 3M would not be
  // taken.
  struct Field {
    const char *option;
    // Brings the different fields to one 64-bit type for the comparison with Case::bytes.
    std::uint64_t (*get)(const Config &);
  };
  const Field fields[] = {
      {"--max-size", [](const Config &c) { return c.max_size; }},
      {"--min-size", [](const Config &c) { return c.min_size; }},
      {"--chunk-size", [](const Config &c) { return c.chunk_size; }},
      {"--delta-max", [](const Config &c) { return c.delta_max_file_size; }},
  };
  // The two refusals have different texts, so a value must fail for the right reason.
  enum Verdict { Taken, Malformed, TooLarge };
  struct Case {
    const char *value;
    Verdict verdict;
    // Looked at just for Taken; the other verdicts have no size to compare.
    std::uint64_t bytes;
  };
  // Values that every option in fields accepts or refuses alike; 16384 is the smallest taken
  // because --delta-max allows no less. "0040K" is read as decimal, 40 * 1024 = 40960, not as
  // octal 32. The limit is tried from both sides: 17179869183G is (2^34 - 1) * 2^30 and fits,
  // while 17179869184G is exactly 2^64 and does not.
  const Case cases[] = {
      {"16384", Taken, 16384},
      {"64K", Taken, 65536},
      {"64k", Taken, 65536},
      {"3M", Taken, 3145728},
      {"3m", Taken, 3145728},
      {"2G", Taken, 2147483648u},
      {"2g", Taken, 2147483648u},
      {"0040K", Taken, 40960},
      {"18446744073709551615", Taken, 18446744073709551615u},
      {"17179869183G", Taken, 17179869183ULL << 30},
      {"17179869184G", TooLarge, 0},
      {"18014398509481984K", TooLarge, 0},
      {"99999999999999999999M", TooLarge, 0},
      {"18446744073709551616", TooLarge, 0},
      {"1.5M", Malformed, 0},
      {"1KB", Malformed, 0},
      {"1KiB", Malformed, 0},
      {"1T", Malformed, 0},
      {"1KK", Malformed, 0},
      {"K", Malformed, 0},
      {"-1K", Malformed, 0},
      {"+1K", Malformed, 0},
      {" 1K", Malformed, 0},
      {"1 K", Malformed, 0},
      {"1K ", Malformed, 0},
      {"0x10K", Malformed, 0},
  };
  for (const Field &f : fields) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(f.option) + " '" + c.value + "'");
      // No reset() is needed inside these loops: none of these command lines contains -v, so the
      // level from SetUp() stands.
      Outcome o = parse({f.option, c.value, "a", "b"}, {});
      // Holds for all three verdicts: a bad size is explained on standard error without the usage
      // text.
      EXPECT_EQ(o.out, "");
      switch (c.verdict) {
        case Taken:
          ASSERT_EQ(o.status, kRuns) << o.err;
          EXPECT_EQ(f.get(*o.config), c.bytes);
          break;
        case Malformed:
          EXPECT_EQ(o.status, 1);
          EXPECT_EQ(err_lines(o.err), std::vector<std::string>{bad_size(f.option, c.value)});
          break;
        case TooLarge:
          EXPECT_EQ(o.status, 1);
          EXPECT_EQ(err_lines(o.err), std::vector<std::string>{huge_size(f.option, c.value)});
          break;
      }
    }
  }
  // The block size takes them too, within its range.
  Outcome block = parse({"--delta-block", "8k", "a", "b"}, {});
  ASSERT_EQ(block.status, kRuns) << block.err;
  EXPECT_EQ(block.config->delta_block_size, 8192u);
  // A suffixed zero keeps the default chunk size, as a plain one does.
  Outcome zero = parse({"--chunk-size", "0M", "a", "b"}, {});
  ASSERT_EQ(zero.status, kRuns) << zero.err;
  EXPECT_EQ(zero.config->chunk_size, 10485760u);
}

// --stats is a local setting of the run, off unless asked for.
TEST_F(ClientCliTest, StatsAreAskedForByTheirOption) {
  // The option stands between the two directories, so this also shows that it takes no value: "b"
  // must still be the destination.
  Outcome with = parse({"a", "--stats", "b"}, {});
  ASSERT_EQ(with.status, kRuns) << with.err;
  EXPECT_TRUE(with.config->show_stats);
  Outcome without = parse({"a", "b"}, {});
  ASSERT_EQ(without.status, kRuns) << without.err;
  EXPECT_FALSE(without.config->show_stats);
}

// --version ends the parse at once with status 0, its text on standard
// output, like --help.
TEST_F(ClientCliTest, VersionNamesProgramProtocolAndLibraries) {
  // The unknown option comes after --version and must not be reported, since the parse has ended
  // by then. The "a" before it must not lead to a missing-destination error either.
  Outcome o = parse({"a", "--version", "--bogus"}, {});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.config, nullptr);
  // Fixes the form and leaves the library versions open, so an upgrade does not break the test.
  // Since regex_match has to cover the whole output, a missing or additional line fails. [^\n]+
  // keeps the OpenSSL text within its own line.
  const std::regex shape(
      "tarnwell [0-9]+\\.[0-9]+\\.[0-9]+\n"
      "protocol 1\\.3\\.0, batched check offered with --incremental\n"
      "zstd [0-9.]+ \\(built with [0-9.]+\\)\n"
      "OpenSSL [^\n]+ \\(built with OpenSSL [^\n]+\\)\n");
  EXPECT_TRUE(std::regex_match(o.out, shape)) << o.out;
  // The version must be that of the library in use at run time, not just the one compiled against.
  // The space after it prevents a match with a longer version that merely begins the same way.
  EXPECT_NE(o.out.find(std::string("zstd ") + ZSTD_versionString() + " "), std::string::npos) << o.out;
  // Likewise the text the loaded OpenSSL reports about itself, which already begins with the
  // library's name.
  EXPECT_NE(o.out.find(OpenSSL_version(OPENSSL_VERSION)), std::string::npos) << o.out;
}

// The bandwidth limit is recorded in the config, for the connection's
// attach; parsing leaves the framing as it was, even when a later error
// ends the run.
TEST_F(ClientCliTest, BandwidthLimitIsRecordedForTheAttach) {
  Outcome o = parse({"--bwlimit", "2", "a", "b"}, {});
  ASSERT_NE(o.config, nullptr);
  // Two KB/s are stored as bytes per second: 2 * 1024 = 2048.
  EXPECT_EQ(o.config->bwlimit, 2048u);
  // The limit is valid and read first; the missing destination then ends the parse. This is the
  // later error after which the framing must still be untouched.
  EXPECT_EQ(parse({"--bwlimit", "2", "a"}, {}).status, 1);
  EXPECT_TRUE(connection_kernel_copy_allowed(-1));  // no limit on a descriptor without a connection
}

// Runs the whole client in this process. It derives from the parser fixture for its Outcome and
// for the clean-up of the log level and the environment around each test.
class ClientMainTest : public ClientCliTest {
 protected:
  // Builds argv as parse() does but calls client_main. It does not set the environment; the tests
  // below do not depend on it, since one fails at an unknown option and the other gives both
  // directories.
  static Outcome run_main(const std::vector<std::string> &args) {
    std::vector<std::string> storage{"tarnwell"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    Outcome o;
    test::CaptureFd out(STDOUT_FILENO);
    test::CaptureFd err(STDERR_FILENO);
    o.status = client_main(static_cast<int>(storage.size()), argv.data());
    o.err = err.finish();
    o.out = out.finish();
    return o;
  }
};

TEST_F(ClientMainTest, ParseErrorIsTheExitStatusAndSigpipeIsIgnored) {
  struct sigaction saved {};
  // With a null action sigaction changes nothing and just reports the current disposition, which
  // is put back further down.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &saved), 0);
  Outcome o = run_main({"--bogus"});
  struct sigaction now {};
  // Has to be read after the run and before the saved disposition is restored, or the check at the
  // end would look at the wrong one. Restoring comes before the EXPECTs, so the other tests in
  // this process keep their SIGPIPE handling whatever the outcome.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  ::sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(o.status, 1);
  // Compared as raw text, with its newline. Nothing else may follow, so no hint is given for a
  // name that resembles no option.
  EXPECT_EQ(o.err, "Unknown option: --bogus\n");
  // By default SIGPIPE ends a process that writes to a closed pipe or socket. When it is ignored
  // the write fails with an error that the client can report.
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

// Both the sequential and the -m path reach the driver (a dry run needs no
// server).
TEST_F(ClientMainTest, DispatchesToTheDriver) {
  test::TempDir dir;
  test::write_file(dir.sub("src/f.txt"), "hello");
  const std::string src = dir.sub("src");
  // The destination is only named and not created, and no server is started; -n must manage
  // without either.
  const std::vector<std::string> lines[] = {{"-n", src, dir.sub("dst")}, {"-m", "-n", src, dir.sub("dst")}};
  for (const auto &args : lines) {
    SCOPED_TRACE(joined(args));
    Outcome o = run_main(args);
    EXPECT_EQ(o.status, 0);
    // Searches for the line instead of comparing the whole output, so the test does not depend on
    // what else the driver prints.
    EXPECT_NE(o.out.find("Dry run: files to be transferred\n"), std::string::npos) << o.out;
    // The path is shown under the source as it was given, and the size is that of "hello". Seeing
    // the file listed proves that the source was really walked in both modes.
    EXPECT_NE(o.out.find("  " + src + "/f.txt (5 bytes)\n"), std::string::npos) << o.out;
  }
}

}  // namespace
}  // namespace tarnwell
