// Parses arbitrary bytes as the body of a server's report, as the client
// reads it; whatever is accepted writes back to the very same bytes, and
// holds no more than the bounds allow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace tarnwell;
  ReportBody body;
  if (!report_decode(data, size, &body)) return 0;
  if (body.entries.size() > REPORT_FAILURES_MAX + REPORT_DELETIONS_MAX) __builtin_trap();
  for (const ReportEntry &e : body.entries)
    if (e.path.size() > REPORT_PATH_MAX || e.cause.size() > REPORT_CAUSE_MAX) __builtin_trap();
  std::vector<std::uint8_t> again;
  if (!report_encode(body, &again) || again.size() != size || !std::equal(again.begin(), again.end(), data))
    __builtin_trap();
  return 0;
}
