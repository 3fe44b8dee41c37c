#include "store_delete.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "log.hpp"
#include "report.hpp"
#include "store.hpp"
#include "store_resolve.hpp"

namespace tarnwell {

namespace {

// One directory on the way down: what is left to look at in it, and how
// to know it again on the way back up. Only the deepest is open.
struct Level {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::size_t rel_length = 0;  // of the path above it, before its own name
  bool stayed = false;         // something in it stays, so it does too
};

class DeleteWalk {
 public:
  DeleteWalk(const ManifestIndex &index, bool (*in_flight)(std::string_view), const DeleteSpared *spared,
             Report *report, bool dry_run)
      : index_(index), in_flight_(in_flight), spared_(spared), report_(report), dry_run_(dry_run) {}

  std::size_t run(int root) {
    UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0 || !descend(std::move(cur), 0)) return failed_;
    while (!levels_.empty()) {
      Level &level = levels_.back();
      if (level.next < level.names.size()) {
        const std::string name = std::move(level.names[level.next++]);
        visit(name);
        continue;
      }
      // Its names are freed as the walk leaves it.
      if (levels_.size() == 1) break;  // the root stays
      if (!ascend()) break;
    }
    return failed_;
  }

 private:
  // The path beneath the root of name in the current directory, for the
  // index and for log lines.
  void enter_name(const std::string &name) {
    if (!rel_.empty()) rel_.push_back('/');
    rel_.append(name);
  }

  // rel_ below the source's base, as the filter sees it; nullopt when the
  // filter has no say there (no filter, or outside the base).
  std::optional<std::string_view> filtered() const {
    if (!spared_) return std::nullopt;
    const std::string_view rel(rel_);
    const std::string_view base = spared_->base;
    if (base.empty()) return rel;
    if (rel.size() <= base.size() || rel.compare(0, base.size(), base) != 0 || rel[base.size()] != '/')
      return std::nullopt;
    return rel.substr(base.size() + 1);
  }

  void fail(const char *what, int err) {
    ++failed_;
    log_message(LOG_LEVEL_ERROR, "%s %s: %s", what, resolve_shown(rel_.empty() ? "." : rel_).c_str(),
                errno_text(err).c_str());
    if (report_) report_->not_deleted(rel_.empty() ? "." : rel_, err);
  }

  // Lists dir and makes it the current directory. False (logged) when it
  // cannot be listed; rel_ names it.
  bool descend(UniqueFd dir, std::size_t rel_length) {
    Level level;
    level.rel_length = rel_length;
    struct stat st;
    if (::fstat(dir.get(), &st) != 0 || !resolve_list(dir.get(), &level.names)) {
      fail("Could not read the directory", errno);
      return false;
    }
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    levels_.push_back(std::move(level));
    cur_ = std::move(dir);
    return true;
  }

  // Leaves the current directory for its parent, and removes it there
  // unless the index keeps it or something in it stayed.
  bool ascend() {
    const std::size_t rel_length = levels_.back().rel_length;
    const bool stayed = levels_.back().stayed;
    levels_.pop_back();
    const Level &parent = levels_.back();
    UniqueFd up = resolve_parent(cur_.get(), parent.dev, parent.ino);
    if (up.get() < 0) {
      // Moved while walked: the rest of the walk cannot be trusted.
      fail("Could not go back up from", errno);
      return false;
    }
    cur_ = std::move(up);
    const std::string name = rel_.substr(rel_length == 0 ? 0 : rel_length + 1);
    // What stays in it stayed for a reason, or has been counted already.
    if (stayed || index_.has_dir(rel_)) {
      levels_.back().stayed = true;
    } else if (dry_run_) {
      // Left empty by the walk, it would go.
    } else if (::unlinkat(cur_.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      levels_.back().stayed = true;
      // Something new in it is no failure either.
      if (errno != ENOTEMPTY && errno != EEXIST) fail("Could not delete the directory", errno);
    }
    rel_.resize(rel_length);
    return true;
  }

  // One entry of the current directory; rel_ names it. False when it
  // stays there.
  bool visit_entry(const std::string &name, std::size_t rel_length) {
    struct stat st;
    if (::fstatat(cur_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;
      fail("Could not look at", errno);
      return false;
    }
    const std::optional<std::string_view> below = filtered();
    // The store's own partial files are no part of the tree.
    if (S_ISDIR(st.st_mode) && levels_.size() == 1 && name == PARTIAL_DIR) return false;
    if (S_ISDIR(st.st_mode)) {
      // Pruned by the sender's filters: nothing in it was looked at there.
      if (below && spared_->filter.prunes_directory(*below)) return false;
      UniqueFd sub = resolve_child(cur_.get(), name);
      if (sub.get() < 0) {
        if (errno == ENOENT) return true;
        // Swapped for a link or a file since the look: not entered.
        fail("Could not enter the directory", errno);
        return false;
      }
      // Removed, or not, once the walk leaves it.
      if (descend(std::move(sub), rel_length)) entered_ = true;
      return entered_;
    }
    if ((S_ISREG(st.st_mode) && in_flight_(name)) || index_.has_file(rel_)) return false;
    if (below && !(S_ISREG(st.st_mode) ? spared_->filter.keeps_file(*below, static_cast<std::uint64_t>(st.st_size))
                                       : spared_->filter.keeps_path(*below)))
      return false;
    if (dry_run_) {
      std::fprintf(stderr, "  Would delete: %s\n", resolve_shown(rel_).c_str());
      if (report_) report_->deleted(rel_);
      return true;
    }
    if (::unlinkat(cur_.get(), name.c_str(), 0) == 0) {
      std::fprintf(stderr, "  Deleted: %s\n", resolve_shown(rel_).c_str());
      if (report_) report_->deleted(rel_);
      return true;
    }
    if (errno == ENOENT) return true;
    fail("Could not delete", errno);
    return false;
  }

  void visit(const std::string &name) {
    const std::size_t rel_length = rel_.size();
    enter_name(name);
    entered_ = false;
    const bool gone = visit_entry(name, rel_length);
    if (entered_) return;  // rel_ names the new current directory until it is left
    if (!gone) levels_.back().stayed = true;
    rel_.resize(rel_length);
  }

  const ManifestIndex &index_;
  bool (*in_flight_)(std::string_view);
  const DeleteSpared *spared_;
  Report *report_;
  bool dry_run_;
  std::vector<Level> levels_;
  UniqueFd cur_;
  std::string rel_;
  bool entered_ = false;  // the last entry visited became the current directory
  std::size_t failed_ = 0;
};

}  // namespace

std::size_t store_delete_walk(int root, const ManifestIndex &index, bool (*in_flight)(std::string_view name),
                              const DeleteSpared *spared, Report *report, bool dry_run) {
  DeleteWalk walk(index, in_flight, spared, report, dry_run);
  try {
    return walk.run(root);
  } catch (const std::exception &) {
    log_message(LOG_LEVEL_ERROR, "Could not hold the deletion walk");
    return 1;
  }
}

}  // namespace tarnwell
