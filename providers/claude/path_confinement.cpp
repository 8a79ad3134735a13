#include "providers/claude/path_confinement.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace fs = std::filesystem;

bool is_absolute_text(std::string_view path) { return !path.empty() && path.front() == '/'; }

/// The realpath form of `path`, or nothing when it does not resolve.
std::optional<fs::path> canonical_form(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

/// Whether `path` begins with every component of `root`, compared whole.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto at = path.begin();
  for (const fs::path& part : root) {
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

/// The walk towards the file-system root: the nearest path that resolves
/// decides. An entry that exists but does not resolve is a dangling or
/// looping link, and writing through it could land anywhere, so it refuses
/// instead of handing the decision to its folder.
bool resolves_inside(fs::path candidate, const fs::path& root) {
  for (;;) {
    if (auto resolved = canonical_form(candidate)) return starts_with_components(*resolved, root);
    struct stat entry {};
    if (::lstat(candidate.c_str(), &entry) == 0) return false;
    fs::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) return false;
    candidate = std::move(parent);
  }
}

}  // namespace

bool path_escapes_project(const fs::path& root, std::string_view path, bool must_exist) {
  if (path.size() > kMaxConfinedPathBytes) return true;
  // The file system would see only the text before a NUL.
  if (path.find('\0') != std::string_view::npos) return true;
  const auto canonical_root = canonical_form(root);
  if (!canonical_root) return true;

  if (!is_absolute_text(path)) {
    fs::path candidate = normalize_path_lexically(*canonical_root / fs::path(path));
    if (!starts_with_components(candidate, *canonical_root)) return true;
    return !resolves_inside(std::move(candidate), *canonical_root);
  }
  if (must_exist) {
    auto resolved = canonical_form(fs::path(path));
    return !resolved || !starts_with_components(*resolved, *canonical_root);
  }
  // A path to be written is only normalized, so it may name the project
  // through a linked folder above it; its nearest existing ancestor, resolved,
  // decides whether the two spellings name the same place.
  return !resolves_inside(normalize_path_lexically(fs::path(path)), *canonical_root);
}

bool glob_pattern_escapes(std::string_view pattern) {
  if (is_absolute_text(pattern)) return true;
  std::string slashed(pattern);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  return has_parent_segment(slashed);
}

fs::path normalize_path_lexically(const fs::path& path) {
  fs::path prefix = path.root_path();
  std::vector<fs::path> kept;
  for (const fs::path& part : path.relative_path()) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  for (const fs::path& part : kept) prefix /= part;
  return prefix;
}

bool has_parent_segment(std::string_view text) {
  for (;;) {
    const std::size_t slash = text.find('/');
    if (text.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    text.remove_prefix(slash + 1);
  }
}

}  // namespace brackmoor::providers
