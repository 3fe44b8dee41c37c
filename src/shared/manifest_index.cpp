#include "manifest_index.hpp"

#include "utils.hpp"

namespace tarnwell {

std::string manifest_entry(std::string_view path) {
  std::string out = path_normalize(path);
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  if (!path_is_safe(out)) return std::string();
  return out;
}

void ManifestIndex::add(std::string_view entry) {
  std::string e = manifest_entry(entry);
  if (e.empty() || e.find('\0') != std::string::npos) return;
  entries_.insert(std::move(e));
}

bool ManifestIndex::has_dir(std::string_view rel) const {
  if (has_file(rel)) return true;
  // The first entry at or after "rel/" is the least of those under rel, if any is.
  std::string under(rel);
  under.push_back('/');
  auto it = entries_.lower_bound(under);
  return it != entries_.end() && it->compare(0, under.size(), under) == 0;
}

}  // namespace tarnwell
