/*
 * Builds the version report as one newline-terminated string, which version_print writes to
 * standard output.
 */
#include "version.hpp"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <zstd.h>

#include <cstdio>

#include "config.hpp"

namespace tarnwell {

std::string version_text(const char *program, const char *check_batch) {
  std::string s;
  // Converting program first makes each + a string concatenation, as two C strings cannot be
  // added; program must not be null.
  s += std::string(program) + " " + TARNWELL_VERSION + "\n";
  s += std::string("protocol ") + PROTOCOL_VERSION + ", batched check " + check_batch + "\n";
  // The library found at run time may differ from the headers built against.
  s += std::string("zstd ") + ZSTD_versionString() + " (built with " + ZSTD_VERSION_STRING + ")\n";
  // Both texts already begin with the library's name, so no label is added as for zstd.
  s += std::string(OpenSSL_version(OPENSSL_VERSION)) + " (built with " + OPENSSL_VERSION_TEXT + ")\n";
  return s;
}

void version_print(const char *program, const char *check_batch) {
  // fputs adds no newline of its own; the text already ends with one.
  std::fputs(version_text(program, check_batch).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace tarnwell
