/*
 * Carries a file's extended attributes over a connection as an XattrList. xattr_read builds a
 * bounded list sorted by name, xattr_send writes it out, xattr_receive reads it back under the
 * same bounds, and xattr_apply makes a file match it. Reading and applying both walk the output of
 * list_names and filter it through xattr_handled, so attributes in other namespaces are neither
 * read nor changed. Sender and receiver must keep the same field order, since nothing in the
 * stream labels a field.
 */
#include "xattr.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "log.hpp"
#include "protocol.hpp"

namespace tarnwell {

bool xattr_privileged() { return ::geteuid() == 0; }

// The prefixes include the dot, so "username" does not match. A name such as
// "system.posix_acl_access" is never handled, even with privileged set.
bool xattr_handled(std::string_view name, bool privileged) {
  if (name.starts_with("user.")) return true;
  return privileged && (name.starts_with("security.") || name.starts_with("trusted."));
}

namespace {

// The names of path, NUL-separated; nullopt with errno.
std::optional<std::string> list_names(const std::string &path, bool follow) {
  std::string names;
  // Each attempt asks for the size and then fills a buffer of that size. The bound keeps a list
  // that grows every time from holding the loop forever.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t n = follow ? ::listxattr(path.c_str(), nullptr, 0) : ::llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
      // A file system without extended attributes counts as a file that has none, so callers need
      // no special case.
      if (errno == ENOTSUP) return std::string();
      return std::nullopt;
    }
    if (n == 0) return std::string();
    names.resize(static_cast<std::size_t>(n));
    const ssize_t m = follow ? ::listxattr(path.c_str(), names.data(), names.size())
                             : ::llistxattr(path.c_str(), names.data(), names.size());
    if (m >= 0) {
      // The list may have shrunk since the size was asked; without this cut, trailing NULs would
      // be walked as empty names.
      names.resize(static_cast<std::size_t>(m));
      return names;
    }
    // Grown between the two calls: ask again.
    if (errno != ERANGE) return std::nullopt;
  }
  errno = ERANGE;
  return std::nullopt;
}

// The value of name, at most XATTR_MAX_VALUE bytes; nullopt with errno
// (E2BIG for a longer one, ENODATA for one removed meanwhile).
std::optional<std::string> read_value(const std::string &path, const std::string &name, bool follow) {
  // The buffer is exactly the permitted size, so one call both reads the value and detects a
  // longer one, through ERANGE.
  std::string value(XATTR_MAX_VALUE, '\0');
  const ssize_t n = follow ? ::getxattr(path.c_str(), name.c_str(), value.data(), value.size())
                           : ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (n < 0) {
    if (errno == ERANGE) errno = E2BIG;
    return std::nullopt;
  }
  value.resize(static_cast<std::size_t>(n));
  return value;
}

}  // namespace

std::optional<XattrList> xattr_read(const std::string &path, bool follow, bool privileged, std::string_view shown) {
  try {
    std::optional<std::string> names = list_names(path, follow);
    if (!names) return std::nullopt;
    XattrList list;
    std::size_t total = 0;
    for (std::size_t at = 0; at < names->size();) {
      // For "user.a\0user.b\0" (14 bytes) the names end at 6 and 13, and at then reaches 14 and
      // stops. Without a final NUL, find gives npos and min cuts it to the end.
      const std::size_t end = std::min(names->find('\0', at), names->size());
      std::string name = names->substr(at, end - at);
      at = end + 1;
      if (!xattr_handled(name, privileged)) continue;
      std::optional<std::string> value = read_value(path, name, follow);
      if (!value && errno == ENODATA) continue;
      // The test for a missing value comes first, because the sum dereferences it. Only kept
      // entries count towards total: after fifteen entries of 65546 bytes (983190), a sixteenth
      // would make 1048736, over 1048576, and is left out, yet a later small one can still fit.
      if (!value || name.size() > XATTR_MAX_NAME || list.size() == XATTR_MAX_COUNT ||
          total + name.size() + value->size() > XATTR_MAX_TOTAL) {
        const int err = value ? E2BIG : errno;
        log_message(LOG_LEVEL_WARNING, "Leaving out the extended attribute %s of %s: %s", escape_name(name).c_str(),
                    escape_name(shown).c_str(), errno_text(err).c_str());
        continue;
      }
      total += name.size() + value->size();
      list.push_back({std::move(name), std::move(*value)});
    }
    // XattrList compares element by element, so a fixed order lets equal sets of attributes
    // compare equal.
    std::sort(list.begin(), list.end(), [](const Xattr &a, const Xattr &b) { return a.name < b.name; });
    return list;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return std::nullopt;
  }
}

bool xattr_send(int fd, const XattrList &list) {
  if (!send_u32(fd, static_cast<std::uint32_t>(list.size()))) return false;
  for (const Xattr &x : list)
    if (!send_str(fd, x.name) || !send_str(fd, x.value)) return false;
  return true;
}

namespace {

// One string of at most max bytes, of which the entry may still hold
// *left; a longer one is refused by the entry's name before it is held.
std::optional<std::string> receive_bounded(int fd, std::size_t max, std::size_t *left, const char *what,
                                           std::string_view shown) {
  std::uint64_t len = 0;
  if (!receive_u64(fd, &len)) return std::nullopt;
  // The length comes from the peer, so both limits are tested before the string is allocated. With
  // 100 bytes left, a value of 200 is refused although it is well under max.
  if (len > max) {
    log_message(LOG_LEVEL_ERROR, "Refusing an extended attribute %s of %llu bytes (at most %zu): %s", what,
                static_cast<unsigned long long>(len), max, escape_name(shown).c_str());
    return std::nullopt;
  }
  if (len > *left) {
    log_message(LOG_LEVEL_ERROR, "Refusing extended attributes of more than %zu bytes in all: %s", XATTR_MAX_TOTAL,
                escape_name(shown).c_str());
    return std::nullopt;
  }
  std::string s(static_cast<std::size_t>(len), '\0');
  // An empty string has no bytes to wait for, and is a valid value.
  if (len > 0 && !receive_n_data(fd, s.data(), s.size())) return std::nullopt;
  *left -= s.size();
  return s;
}

}  // namespace

std::optional<XattrList> xattr_receive(int fd, std::string_view shown) {
  try {
    std::uint32_t count = 0;
    if (!receive_u32(fd, &count)) return std::nullopt;
    // Must precede the reserve below, which would otherwise allocate whatever the peer asked for.
    if (count > XATTR_MAX_COUNT) {
      log_message(LOG_LEVEL_ERROR, "Refusing %u extended attributes (at most %u): %s", count, XATTR_MAX_COUNT,
                  escape_name(shown).c_str());
      return std::nullopt;
    }
    XattrList list;
    list.reserve(count);
    // One budget is shared by names and values; receive_bounded lowers it after each string.
    std::size_t left = XATTR_MAX_TOTAL;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::optional<std::string> name = receive_bounded(fd, XATTR_MAX_NAME, &left, "name", shown);
      if (!name) return std::nullopt;
      std::optional<std::string> value = receive_bounded(fd, XATTR_MAX_VALUE, &left, "value", shown);
      if (!value) return std::nullopt;
      list.push_back({std::move(*name), std::move(*value)});
    }
    return list;
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not hold the extended attributes of %s", escape_name(shown).c_str());
    return std::nullopt;
  }
}

// Removes first, then sets: a file with user.a and user.b, given user.b and user.c, loses user.a,
// has user.b overwritten and gains user.c. Nothing is rolled back, so a failure leaves the earlier
// changes in place.
bool xattr_apply(int fd, const std::string &proc, const XattrList &list, bool privileged, std::string *cause) {
  auto fail = [&](const char *what, const std::string &name) {
    *cause = std::string(what) + " " + escape_name(name) + ": " + errno_text(errno);
    return false;
  };
  const bool by_path = !proc.empty();
  std::optional<std::string> names;
  try {
    // The /proc entry is itself a link, so it must be followed to reach the open file rather than
    // the link.
    names = list_names(by_path ? proc : "/proc/self/fd/" + std::to_string(fd), true);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
  }
  if (!names) return fail("Could not list the extended attributes of", "");
  for (std::size_t at = 0; at < names->size();) {
    const std::size_t end = std::min(names->find('\0', at), names->size());
    const std::string name = names->substr(at, end - at);
    at = end + 1;
    if (!xattr_handled(name, privileged)) continue;
    if (std::any_of(list.begin(), list.end(), [&](const Xattr &x) { return x.name == name; })) continue;
    const int r = by_path ? ::removexattr(proc.c_str(), name.c_str()) : ::fremovexattr(fd, name.c_str());
    // ENODATA means the attribute is already gone, which is the result wanted.
    if (r != 0 && errno != ENODATA) return fail("Could not remove the extended attribute", name);
  }
  for (const Xattr &x : list) {
    // A name in a namespace this side may not set is not its to keep.
    if (!xattr_handled(x.name, privileged)) continue;
    // Flags of 0 create the attribute or replace its value, so it need not be known whether it
    // exists.
    const int r = by_path ? ::setxattr(proc.c_str(), x.name.c_str(), x.value.data(), x.value.size(), 0)
                          : ::fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0);
    if (r != 0) return fail("Could not set the extended attribute", x.name);
  }
  return true;
}

}  // namespace tarnwell
