// Resolving beneath the receiver's root: the one place the store turns a
// path into a directory descriptor. No link is followed, ".." never climbs
// above the root, and a path is brought to its one normal form here and
// nowhere else. The rest of the store acts only on one name inside a
// descriptor this module handed it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils.hpp"

namespace tarnwell {

// Why a path could not be resolved.
enum class Resolve { Ok, Missing, Link, NotDir, Unsafe, Error };

// A directory made on the way to a file, to be removed again if the file
// never comes.
struct MadeDir {
  UniqueFd parent;
  std::string name;
};

// A received path split into the directory that holds its file, relative
// to the root in normal form ("" for the root itself), and its final name.
// False for a path that names no file beneath the root: a ".." component, a
// NUL byte, or a final name that is empty or ".". May throw bad_alloc.
bool resolve_split(std::string_view received, std::string *dir, std::string *name);

// A received path in normal form relative to the root, so that two
// spellings of one path meet. Only for paths resolve_split accepts. May
// throw bad_alloc.
std::string resolve_key(std::string_view received);

// The components of a destination beneath a server root, ".." settled on
// the text (no link below the root is followed, so the text is the truth).
// False when it would climb above the root. May throw bad_alloc.
bool resolve_destination(std::string_view destination, std::vector<std::string> *parts);

// The server root, opened (O_PATH) as its operator named it. Invalid, with
// errno, on failure.
UniqueFd resolve_server_root(const std::string &path);

// Opens the destination as a directory descriptor (O_PATH). With base (a
// server root) valid, parts are walked beneath it without following a
// link; without, destination ("" for the working directory) is opened as
// the user named it, links and all. Missing directories are made when
// create is set. Invalid, with errno, on failure.
UniqueFd resolve_root(int base, const std::vector<std::string> &parts, const std::string &destination, bool create);

// Opens the directory rel (in resolve_split's normal form) beneath root as
// an O_PATH descriptor, never through a link, making what is missing when
// create is set and noting each directory made in *made (when given).
// *no_openat2 is set once the kernel turns out to lack openat2; from then
// on the components are walked one at a time.
Resolve resolve_dir(int root, std::string_view rel, bool create, bool *no_openat2, UniqueFd *out,
                    std::vector<MadeDir> *made = nullptr);

// The directory name in dir, opened (O_PATH) without following a link.
// Invalid, with errno (ENOTDIR or ELOOP for anything but a directory).
UniqueFd resolve_child(int dir, const std::string &name);

// The directory above dir, but only while it is still the directory
// identified by dev and ino: a walk that goes back up by ".." holds no
// descriptor per level and still cannot be led outside where it went
// down. Invalid, with errno (ESTALE when it is another directory now).
UniqueFd resolve_parent(int dir, dev_t dev, ino_t ino);

// The names in dir, without "." and "..". False, with errno, when it cannot
// be listed or its listing fails part way. Never throws.
bool resolve_list(int dir, std::vector<std::string> *names);

// A name as a log line may show it (escape_name), "" when there is no
// memory to escape it.
std::string resolve_shown(std::string_view name) noexcept;

}  // namespace tarnwell
