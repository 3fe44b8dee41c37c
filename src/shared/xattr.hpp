// Extended attributes under -X: read from a walked entry, carried in an
// ENTRY of their own, and set on the receiver's open descriptor. Only the
// namespaces a side may handle travel: user.* always, security.* and
// trusted.* where it runs as root.
//
// Wire form, after the item's path:
//   uint32 count           at most XATTR_MAX_COUNT
//   count x (string name, string value)
//                          a name at most XATTR_MAX_NAME bytes, a value at
//                          most XATTR_MAX_VALUE, names and values together
//                          at most XATTR_MAX_TOTAL
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

inline constexpr std::uint32_t XATTR_MAX_COUNT = 1024;
inline constexpr std::size_t XATTR_MAX_NAME = 255;
inline constexpr std::size_t XATTR_MAX_VALUE = 65536;
inline constexpr std::size_t XATTR_MAX_TOTAL = 1 << 20;

struct Xattr {
  std::string name;
  std::string value;
  bool operator==(const Xattr &) const = default;
};
using XattrList = std::vector<Xattr>;

// Whether this process may read and set the privileged namespaces.
bool xattr_privileged();
// Whether name lies in a namespace handled with privileged as given.
bool xattr_handled(std::string_view name, bool privileged);

// The handled attributes of path, within the bounds, in name order; a
// final link followed only with follow. Nullopt, with errno, when they
// cannot be listed; none where the file system has none. One beyond the
// bounds is left out, with a warning naming shown. Never throws.
std::optional<XattrList> xattr_read(const std::string &path, bool follow, bool privileged, std::string_view shown);

// Sends list in the wire form; false when the connection failed.
bool xattr_send(int fd, const XattrList &list);
// Receives the wire form, every count and length checked before it is
// held. Nullopt when the connection failed or, logged naming shown, a
// bound was passed (the stream is then out of step).
std::optional<XattrList> xattr_receive(int fd, std::string_view shown);

// Makes the handled attributes of the open file fd exactly list: those
// missing from list are removed, the others set. When fd was opened with
// O_PATH, proc names it in /proc for the calls that need a path. False,
// with *cause, on the first that fails.
bool xattr_apply(int fd, const std::string &proc, const XattrList &list, bool privileged, std::string *cause);

}  // namespace tarnwell
