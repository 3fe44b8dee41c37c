// Parses arbitrary bytes as a filter's wire form; whatever is accepted
// writes a form that parses again to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace tarnwell;
  Filter f;
  if (!f.from_wire(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
  std::string once, twice;
  if (!f.to_wire(&once)) __builtin_trap();
  Filter g;
  if (!g.from_wire(once) || !g.to_wire(&twice) || twice != once) __builtin_trap();
  // Asking the rules anything ends, whatever they hold.
  (void)f.keeps_file("a/b/c.txt", 10);
  (void)f.prunes_directory("a/b");
  return 0;
}
