// What --version prints, the same for both programs.
#pragma once

#include <string>

namespace tarnwell {

inline constexpr const char *TARNWELL_VERSION = "0.1.0";

// The version text, one item a line: program and version, the protocol and
// the batched check (check_batch: "offered" or "accepted"), then the zstd
// and OpenSSL libraries this program runs with and was built with.
std::string version_text(const char *program, const char *check_batch);

// Writes version_text to standard output.
void version_print(const char *program, const char *check_batch);

}  // namespace tarnwell
