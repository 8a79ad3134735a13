// Plain absolute paths, component comparison, the working-copy path rule
// and canonical folders.
#include "cloud/local/local_paths.h"

#include "cloud/local/local_failures.h"
#include "common/os/owned_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace brackmoor::cloud::local {

namespace {

constexpr std::string_view kWorkingFolderName = ".brackmoor-cloud";

// A path's text cut at every "/", empty pieces (repeated or final
// separators) left out.
std::vector<std::string_view> paths_pieces(std::string_view text) {
  // "/a//b/" gives "a" and "b". The pieces are views into `text`, so they may be used only while
  // the caller's string lives.
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const std::size_t end = text.find('/');
    const std::string_view piece = text.substr(0, end);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

bool paths_is_absolute(std::string_view text) { return !text.empty() && text.front() == '/'; }

}  // namespace

std::optional<std::vector<std::string>> plain_absolute_names(const fs::path& path) {
  const std::string& text = path.native();
  if (!paths_is_absolute(text)) return std::nullopt;
  std::vector<std::string> names;
  // Empty pieces are already gone here, so "/" yields an empty list, which differs from the
  // nullopt of a refused path.
  for (std::string_view piece : paths_pieces(text)) {
    if (!common::os::is_single_name(piece)) return std::nullopt;
    names.emplace_back(piece);
  }
  return names;
}

std::optional<PathParts> split_local_path(const fs::path& path) {
  const std::string& text = path.native();
  auto names = plain_absolute_names(path);
  // plain_absolute_names accepts a final separator, so it is refused here. `text.back()` is
  // reached only once the path is known to be absolute and therefore not empty.
  if (!names || names->empty() || text.back() == '/') return std::nullopt;
  PathParts parts;
  parts.name = std::move(names->back());
  names->pop_back();
  // "/a/b/c" becomes "/a/b" and "c". For "/c" the loop adds nothing and the parent stays "/".
  // Since the text starts with the root's separator, another is added only from the second name
  // on.
  std::string parent = "/";
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i > 0) parent += '/';
    parent += (*names)[i];
  }
  parts.parent = std::move(parent);
  return parts;
}

bool paths_differ(const fs::path& a, const fs::path& b) {
  return paths_is_absolute(a.native()) != paths_is_absolute(b.native()) ||
         paths_pieces(a.native()) != paths_pieces(b.native());
}

bool lies_below(const fs::path& inner, const fs::path& folder) {
  if (paths_is_absolute(inner.native()) != paths_is_absolute(folder.native())) return false;
  const auto inner_pieces = paths_pieces(inner.native());
  const auto folder_pieces = paths_pieces(folder.native());
  // The size test comes first because std::equal reads as many inner pieces as the folder has.
  // Comparing whole pieces keeps "/a/bc" from counting as below "/a/b".
  return inner_pieces.size() > folder_pieces.size() &&
         std::equal(folder_pieces.begin(), folder_pieces.end(), inner_pieces.begin());
}

bool is_cloud_working_path(std::string_view text) {
  if (text.empty() || paths_is_absolute(text)) return false;
  std::size_t names = 0;
  while (true) {
    // Cut by hand rather than with paths_pieces, which drops empty pieces: here the empty piece in
    // ".brackmoor-cloud//x" must reach the name check.
    const std::size_t end = text.find('/');
    const std::string_view piece = text.substr(0, end);
    if (!common::os::is_single_name(piece)) return false;
    if (names == 0 && piece != kWorkingFolderName) return false;
    ++names;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return names >= 2;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  // The C string ends at the first NUL, so without this test realpath would resolve only the part
  // of the path before it.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free, not delete.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

std::expected<fs::path, CloudError> canonical_folder(const fs::path& path) {
  auto canonical = canonical_path(path);
  if (!canonical) return detail::refuse(CloudErrorKind::ForeignWorkingCopy);
  // realpath resolved every link; one put in its place since is refused.
  struct stat st {};
  if (::lstat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return detail::refuse(CloudErrorKind::ForeignWorkingCopy);
  }
  return std::move(*canonical);
}

}  // namespace brackmoor::cloud::local
