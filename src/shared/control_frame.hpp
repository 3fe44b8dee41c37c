// Control traffic as one zstd frame: a u64 frame length, then the frame.
// The writer codes the forms of protocol.hpp into it as they are made; the
// reader decodes them from the connection in pieces, within a bound on
// what the frame may decode to, so that no peer makes it hold more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "extensions.hpp"

namespace tarnwell {

// Whether the control traffic of a transfer travels compressed: agreed,
// and only with compression on.
bool control_compressed(Capabilities agreed, bool use_compression);

// The most a manifest's frame may decode to. It is read as it decodes,
// never held whole: the bound stops a frame that would never end.
inline constexpr std::uint64_t CONTROL_MANIFEST_MAX = std::uint64_t{256} << 20;
// The window either side may use: a decoder never holds more.
inline constexpr int CONTROL_WINDOW_LOG = 23;

class ControlWriter {
 public:
  static std::unique_ptr<ControlWriter> create(int compression_level);  // null (logged) on failure
  ~ControlWriter();
  ControlWriter(const ControlWriter &) = delete;
  ControlWriter &operator=(const ControlWriter &) = delete;
  bool put(const void *p, std::size_t n);
  bool put_u32(std::uint32_t v);
  bool put_u64(std::uint64_t v);
  bool put_i64(std::int64_t v);
  bool put_str(std::string_view s);  // u32 length, then the bytes
  // path as the bytes it shares with previous, in a u32, then the rest.
  bool put_path_after(std::string_view path, std::string_view previous);
  // Ends the frame and sends its length and the frame.
  bool send(int fd);

 private:
  ControlWriter() = default;
  bool code(const void *p, std::size_t n, bool end);
  struct State;
  std::unique_ptr<State> state_;
};

class ControlReader {
 public:
  // Reads the frame's length from fd; what follows is read as it is asked
  // for. what names the form in error lines ("check batch"). Null (logged)
  // when the length cannot be read or cannot be a frame within bound.
  static std::unique_ptr<ControlReader> open(int fd, std::uint64_t bound, const char *what);
  ~ControlReader();
  ControlReader(const ControlReader &) = delete;
  ControlReader &operator=(const ControlReader &) = delete;
  // False (logged) when the frame ends first, is cut short, is not a frame
  // or decodes past its bound.
  bool get(void *p, std::size_t n);
  bool get_u32(std::uint32_t *v);
  bool get_u64(std::uint64_t *v);
  bool get_i64(std::int64_t *v);
  bool get_str(std::size_t max, std::string *s);
  // The path of put_path_after, at most max bytes in all.
  bool get_path_after(const std::string &previous, std::size_t max, std::string *path);
  // Whether the frame ended where its contents did: nothing decodes after
  // them, and no byte follows the frame within its length.
  bool finish();

 private:
  ControlReader() = default;
  bool fill();
  bool step();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwell
