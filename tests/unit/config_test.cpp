/*
 * Checks the configuration handshake from both ends of a socket pair: what config_send puts on the
 * wire, what config_receive accepts, and how the answer is taken. The expected client bytes are
 * built apart from config_send, so a change to the wire layout shows up as a mismatch. Client
 * tests run config_send on a thread, because it waits for an answer that the test has yet to give;
 * server tests can often write a short handshake first and let the socket hold it. Shutting down
 * an end turns "nothing more was sent" into an end of file that a read can see.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "capture.hpp"
#include "data.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

using namespace tarnwell;

namespace {

using Pair = test::SocketPair;

std::unique_ptr<Config> client_config(const char *version = PROTOCOL_VERSION) {
  return config_create(version, std::string("a"), std::string("b"), true, false, true, false, true, 5, false, 0);
}

// Blocks until n bytes have come or the stream ends or fails. In the latter cases the vector is
// shorter than n, and callers take its length as the evidence.
std::vector<std::uint8_t> read_exactly(int fd, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, v.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  v.resize(got);
  return v;
}

// The handshake bytes of a client configuration, built independently.
std::vector<std::uint8_t> handshake_bytes(const std::string &version, std::int32_t flag_value, std::uint64_t chunk_size,
                                          const std::string &send_dir = "a", const std::string &receive_dir = "b") {
  std::vector<std::uint8_t> v(200 + send_dir.size() + receive_dir.size());
  ByteWriter w(v.data(), v.size());
  for (const std::string &s : {version, send_dir, receive_dir}) {
    w.u64(s.size());
    w.bytes(s.data(), s.size());
  }
  w.i32(flag_value);  // save_to_disk
  w.i32(0);           // multithreading
  w.i32(1);           // chunk serialization
  w.i32(0);           // compression
  w.i32(1);           // metadata
  w.i32(5);           // level
  w.u64(chunk_size);
  w.i32(0);  // sendfile
  w.i32(0);  // delete
  w.i32(0);  // incremental
  w.i32(0);  // delta
  w.i32(8192);
  w.u64(268435456);
  v.resize(w.written());
  return v;
}

}  // namespace

// Some of these defaults also reach the wire: handshake_bytes spells out 8192 and 268435456 (256
// MiB), so changing one here means changing it there too.
TEST(Config, CreateDefaults) {
  auto c = config_create(PROTOCOL_VERSION, std::nullopt, std::nullopt, false, false, false, false, false, 5, false, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->chunk_size, 10485760u);
  EXPECT_EQ(c->ssh_port, 22);
  EXPECT_EQ(c->transport, TRANSPORT_TCP);
  EXPECT_EQ(c->server_host, "127.0.0.1");
  EXPECT_EQ(c->server_port, 8080);
  EXPECT_EQ(c->delta_block_size, 8192u);
  EXPECT_EQ(c->delta_max_file_size, 268435456u);
  EXPECT_FALSE(c->send_directory.has_value());
}

// A destination is remote when a colon comes after a non-empty host and before any slash. The
// first colon splits it, so "h:a:b" leaves the root "a:b", while "/data/a:b" stays a local path.
TEST(Config, RemoteDestinationRule) {
  struct Case {
    const char *dest;
    bool remote;
    const char *root_after;  // receive_root_directory after config_parse_ssh_dest
  };
  const Case cases[] = {
      {"user@host:/srv/data", true, "/srv/data"},
      {"host:/path", true, "/path"},
      {"host:", true, ""},
      {"host:rel/dir", true, "rel/dir"},
      {"h:a:b", true, "a:b"},
      {"/data/a:b", false, "/data/a:b"},
      {"/abs/dir:x", false, "/abs/dir:x"},
      {"./dir:x", false, "./dir:x"},
      {":path", false, ":path"},
      {"plain/dir", false, "plain/dir"},
      {"", false, ""},
  };
  EXPECT_FALSE(is_remote_dest(nullptr));
  for (const auto &c : cases) {
    EXPECT_EQ(is_remote_dest(c.dest), c.remote) << c.dest;
    auto cfg = client_config();
    cfg->receive_root_directory = c.dest;
    config_parse_ssh_dest(*cfg);
    EXPECT_EQ(cfg->transport, c.remote ? TRANSPORT_SSH : TRANSPORT_TCP) << c.dest;
    EXPECT_EQ(*cfg->receive_root_directory, c.root_after) << c.dest;
    if (c.remote) {
      // The SSH destination keeps the whole text, host and path, not just the host part.
      EXPECT_EQ(cfg->ssh_destination.value_or("?"), c.dest);
    } else {
      EXPECT_FALSE(cfg->ssh_destination.has_value()) << c.dest;
    }
  }
}

TEST(Config, HandshakeIsNinetyOneBytesThenTheAnswer) {
  Pair p;
  auto cfg = client_config();
  bool sent = false;
  std::thread client([&] { sent = config_send(p.a, *cfg); });
  // Asks for exactly 91 bytes: the client keeps its end open while it waits for the answer, so
  // asking for one more would block both sides.
  std::vector<std::uint8_t> got = read_exactly(p.b, 91);
  EXPECT_EQ(got, handshake_bytes(PROTOCOL_VERSION, 1, 10485760));
  ASSERT_TRUE(send_status(p.b, STATUS_OK));
  client.join();
  EXPECT_TRUE(sent);
}

TEST(Config, ServerTakesFlagsAsNonZeroAndKeepsValuesAsSent) {
  Pair p;
  std::vector<std::uint8_t> bytes = handshake_bytes(PROTOCOL_VERSION, 7, 0);
  ASSERT_EQ(::write(p.a, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  auto c = config_receive(p.b);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->save_to_disk);
  EXPECT_EQ(c->chunk_size, 0u);  // no default on the receiving side
  EXPECT_TRUE(c->use_chunk_serialization);
  EXPECT_TRUE(c->use_metadata);
  EXPECT_EQ(c->compression_level, 5);
  EXPECT_EQ(*c->send_directory, "a");
  EXPECT_EQ(*c->receive_root_directory, "b");
  // The host, the port and the TLS setting are not among the handshake's fields, so the received
  // configuration shows the local defaults for them.
  EXPECT_FALSE(c->use_tls);
  EXPECT_EQ(c->server_host, "127.0.0.1");
  EXPECT_EQ(c->server_port, 8080);
  EXPECT_EQ(read_exactly(p.a, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(Config, VersionMismatchOnBothSides) {
  Pair p;
  auto cfg = client_config("1.2.0");
  // Starts as true so that the false expected later has to come from config_send.
  bool sent = true;
  test::CaptureFd err;
  std::thread client([&] { sent = config_send(p.a, *cfg); });
  auto received = config_receive(p.b);
  client.join();
  // Both ends run in this process, so one capture holds the messages of both; it is finished after
  // the join so that the client's output is complete.
  std::string text = err.finish();
  EXPECT_EQ(received, nullptr);
  EXPECT_FALSE(sent);
  EXPECT_NE(text.find("Protocol version mismatch: client=1.2.0, server=1.3.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR]: Error transmitting config\n"), std::string::npos) << text;
}

TEST(Config, TruncatedHandshakeFailsWithoutAnAnswer) {
  std::vector<std::uint8_t> bytes = handshake_bytes(PROTOCOL_VERSION, 1, 5);
  // Cuts at 0 to 90 bytes stop inside or between the fields. The write side is shut down after the
  // partial handshake, so config_receive meets an end of file and not a wait for more.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    Pair p;
    ASSERT_EQ(::write(p.a, bytes.data(), cut), static_cast<ssize_t>(cut));
    ::shutdown(p.a, SHUT_WR);
    test::CaptureFd err;
    EXPECT_EQ(config_receive(p.b), nullptr) << cut;
    err.finish();
    ::shutdown(p.b, SHUT_WR);
    EXPECT_TRUE(read_exactly(p.a, 4).empty()) << cut;
  }
}

// Directories longer than any path are refused, so that a peer cannot make
// the server hold whatever it goes on sending; the longest accepted one
// still passes.
TEST(Config, OverlongDirectoryIsRefusedWithoutAnAnswer) {
  const std::string longest(65536, 'd');
  const std::string over = longest + "d";
  struct Case {
    const char *name;
    std::string send_dir, receive_dir;
    bool accepted;
  } cases[] = {
      {"both at the limit", longest, longest, true},
      {"source directory over it", over, "b", false},
      {"destination directory over it", "a", over, false},
  };
  for (const Case &c : cases) {
    Pair p;
    const std::vector<std::uint8_t> bytes = handshake_bytes(PROTOCOL_VERSION, 1, 5, c.send_dir, c.receive_dir);
    // With both directories at the limit the handshake is 89 + 131072 = 131161 bytes, which may
    // exceed what the socket buffers, so a thread writes it while the server reads.
    std::thread writer([&] {
      for (std::size_t at = 0; at < bytes.size();) {
        // MSG_NOSIGNAL turns a send to a peer that has shut down into an error that ends the loop;
        // without it SIGPIPE would by default kill the test process.
        ssize_t w = ::send(p.a, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (w <= 0) break;
        at += static_cast<std::size_t>(w);
      }
    });
    test::CaptureFd err;
    std::unique_ptr<Config> received = config_receive(p.b);
    ::shutdown(p.b, SHUT_WR);
    const std::vector<std::uint8_t> answer = read_exactly(p.a, 4);
    // The refusal leaves the rest unread: end the writer that waits on it.
    ::shutdown(p.b, SHUT_RDWR);
    writer.join();
    std::string text = err.finish();
    EXPECT_EQ(received != nullptr, c.accepted) << c.name << "\n" << text;
    const std::vector<std::uint8_t> ok_status = {0, 0, 0, 0};
    EXPECT_EQ(answer, c.accepted ? ok_status : std::vector<std::uint8_t>()) << c.name;
    if (received) {
      EXPECT_EQ(received->send_directory->size(), c.send_dir.size()) << c.name;
      EXPECT_EQ(received->receive_root_directory->size(), c.receive_dir.size()) << c.name;
    }
  }
}

// The offer rides on save_to_disk; what the server answers decides what the
// client takes and whether it says more.
TEST(Extensions, ClientTakesOnlyWhatItOfferedAndTheServerServes) {
  struct Case {
    const char *name;
    bool offer;        // offer_extensions
    bool incremental;  // with the batch offer
    Status answer;
    std::uint64_t served;  // sent after STATUS_EXTENSIONS
    bool ok;
    std::int32_t save_value;  // the save_to_disk int on the wire
    std::uint64_t agreed;
    // Whether the client replies with its 8-byte choice, which takes both an offer and
    // STATUS_EXTENSIONS.
    bool mask_sent;
  };
  const std::uint64_t batch = std::uint64_t{1} << static_cast<int>(Capability::CheckBatch);
  // The agreed set is what was both asked for and served: a server offering batch and bit 40 to a
  // client that wants batch ends with batch alone. An empty choice is still sent, as the third
  // case shows. STATUS_CHECK_BATCH grants the batch with no sets exchanged.
  const Case cases[] = {
      {"1.3.0 server, offer", true, false, STATUS_OK, 0, true, EXTENSIONS_OFFER, 0, false},
      {"no offer", false, false, STATUS_OK, 0, true, 1, 0, false},
      {"extensions, no checks asked", true, false, STATUS_EXTENSIONS, batch, true, EXTENSIONS_OFFER, 0, true},
      {"extensions and checks", true, true, STATUS_EXTENSIONS, batch | (1ull << 40), true, EXTENSIONS_OFFER, batch,
       true},
      {"older server, batch only", true, true, STATUS_CHECK_BATCH, 0, true, EXTENSIONS_OFFER, batch, false},
      {"extensions not offered", false, true, STATUS_EXTENSIONS, batch, false, 1, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto cfg = client_config();
    cfg->offer_extensions = c.offer;
    cfg->use_incremental = c.incremental;
    cfg->check_batch = true;
    // Starts with every bit set, so a success that leaves it untouched fails the check, including
    // where 0 is expected.
    Capabilities agreed(~0ull);
    bool sent = false;
    test::CaptureFd err;
    std::thread client([&] { sent = config_send(p.a, *cfg, &agreed); });
    std::vector<std::uint8_t> got = read_exactly(p.b, 91);
    ASSERT_EQ(got.size(), 91u);
    EXPECT_EQ(static_cast<std::int32_t>(load_le32(got.data() + 3 * 8 + 5 + 2)), c.save_value);
    ASSERT_TRUE(send_status(p.b, c.answer));
    if (c.answer == STATUS_EXTENSIONS) {
      ASSERT_TRUE(send_u64(p.b, c.served));
    }
    if (c.mask_sent) {
      EXPECT_EQ(load_le64(read_exactly(p.b, 8).data()), c.agreed);
    }
    client.join();
    err.finish();
    EXPECT_EQ(sent, c.ok);
    if (c.ok) {
      EXPECT_EQ(agreed.mask(), c.agreed);
    }
    // Nothing more than the handshake (and the chosen set) went out.
    ::shutdown(p.a, SHUT_WR);
    EXPECT_TRUE(read_exactly(p.b, 1).empty());
  }
}

TEST(Extensions, ServerAnswersOnlyTheExactOfferAndRefusesAChoiceBeyondWhatItServes) {
  // Flag values a 1.3.0 client may send for true are answered as before.
  for (std::int32_t v : {1, 7, -1, EXTENSIONS_OFFER - 1, EXTENSIONS_OFFER + 2}) {
    Pair p;
    std::vector<std::uint8_t> bytes = handshake_bytes(PROTOCOL_VERSION, v, 0);
    ASSERT_EQ(::write(p.a, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    auto c = config_receive(p.b);
    ASSERT_NE(c, nullptr) << v;
    EXPECT_TRUE(c->save_to_disk);
    EXPECT_EQ(c->agreed.mask(), 0u);
    EXPECT_EQ(read_exactly(p.a, 4), (std::vector<std::uint8_t>{0, 0, 0, 0})) << v;
  }
  const std::uint64_t served = extensions_served().mask();
  struct Case {
    std::uint64_t chosen;
    bool ok;
  };
  // Choosing nothing and choosing the full served set are the two accepted extremes; bit 63 on top
  // of the served set stands for a capability the server did not offer.
  for (const Case &k : {Case{0, true}, Case{served, true}, Case{served | (1ull << 63), false}}) {
    Pair p;
    std::vector<std::uint8_t> bytes = handshake_bytes(PROTOCOL_VERSION, EXTENSIONS_OFFER, 0);
    ASSERT_EQ(::write(p.a, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::uint8_t choice[8];
    store_le64(choice, k.chosen);
    // The choice is queued before the server has spoken, which works because the socket holds it
    // until config_receive gets to it.
    ASSERT_EQ(::write(p.a, choice, 8), 8);
    test::CaptureFd err;
    auto c = config_receive(p.b);
    const std::string text = err.finish();
    // Four status bytes and eight of the served set arrive even for the refused choice, because
    // the server's answer does not depend on what the client chose.
    const std::vector<std::uint8_t> answer = read_exactly(p.a, 12);
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(load_le32(answer.data()), static_cast<std::uint32_t>(STATUS_EXTENSIONS));
    EXPECT_EQ(load_le64(answer.data() + 4), served);
    EXPECT_EQ(c != nullptr, k.ok) << k.chosen;
    if (c) {
      EXPECT_TRUE(c->save_to_disk);
      EXPECT_EQ(c->agreed.mask(), k.chosen);
    } else {
      EXPECT_NE(text.find("did not offer"), std::string::npos) << text;
    }
  }
}

TEST(Extensions, AGateRefusesWithItsReasonOnlyToAClientThatOffered) {
  // The gate's text serves both as the logged reason and as the one sent to the client; its 37
  // characters are the length expected below.
  const ConfigGate gate = [](const Config &) { return std::string("the server is at its connection limit"); };
  struct Case {
    std::int32_t save;
    Status answer;
  };
  // A save value of 1 is a client that offered nothing: it gets the four bytes of STATUS_ERROR and
  // then the end of the stream.
  for (const Case &k : {Case{EXTENSIONS_OFFER, STATUS_REFUSED}, Case{1, STATUS_ERROR}}) {
    SCOPED_TRACE(k.save);
    Pair p;
    std::vector<std::uint8_t> bytes = handshake_bytes(PROTOCOL_VERSION, k.save, 0);
    ASSERT_EQ(::write(p.a, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    test::CaptureFd err;
    EXPECT_EQ(config_receive(p.b, gate), nullptr);
    EXPECT_NE(err.finish().find("Refused the client: the server is at its connection limit"), std::string::npos);
    ::shutdown(p.b, SHUT_WR);
    const std::vector<std::uint8_t> answer = read_exactly(p.a, 4);
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_EQ(load_le32(answer.data()), static_cast<std::uint32_t>(k.answer));
    // The reason goes only to a client that can read it; nothing else follows.
    if (k.answer == STATUS_REFUSED) {
      const std::vector<std::uint8_t> length = read_exactly(p.a, 8);
      ASSERT_EQ(length.size(), 8u);
      EXPECT_EQ(load_le64(length.data()), 37u);
      EXPECT_EQ(read_exactly(p.a, 37).size(), 37u);
    }
    EXPECT_TRUE(read_exactly(p.a, 1).empty());
  }
}

TEST(Extensions, ClientPrintsTheRefusalAndSaysItWasRefused) {
  Pair p;
  auto cfg = client_config();
  cfg->offer_extensions = true;
  bool refused = false;
  bool sent = true;
  test::CaptureFd err;
  // The refused flag tells a server's refusal apart from other failures, which also make
  // config_send return false. The agreed set is not wanted here, so null is passed for it.
  std::thread client([&] { sent = config_send(p.a, *cfg, nullptr, &refused); });
  EXPECT_EQ(read_exactly(p.b, 91).size(), 91u);
  ASSERT_TRUE(send_status(p.b, STATUS_REFUSED));
  ASSERT_TRUE(send_str(p.b, "this server does not allow deletion"));
  ASSERT_TRUE(io_flush(p.b));
  client.join();
  EXPECT_FALSE(sent);
  EXPECT_TRUE(refused);
  EXPECT_NE(err.finish().find("Error: the server refused the transfer: this server does not allow deletion\n"),
            std::string::npos);
}
