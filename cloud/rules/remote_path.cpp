#include "cloud/rules/remote_path.h"

#include "common/text/text.h"

#include <algorithm>

namespace brackmoor::cloud {

namespace {

// NUL, line feed, carriage return and backslash: a requested path with any
// of them could end an FTP command line or, on a server that takes "\" as
// a separator, hide a ".." segment.
constexpr std::string_view kRpathRefusedBytes{"\0\n\r\\", 4};

std::unexpected<CloudError> rpath_invalid() { return std::unexpected(CloudError(CloudErrorKind::InvalidRemotePath)); }

// Calls `visit` with each segment of `path` between any of `separators`,
// empty ones included, while it returns true; false when it stopped.
template <class Visit>
bool rpath_each_segment(std::string_view path, std::string_view separators, Visit visit) {
  for (;;) {
    const std::size_t end = path.find_first_of(separators);
    if (!visit(path.substr(0, end))) return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

bool rpath_has_dot_dot_segment(std::string_view path, std::string_view separators) {
  return !rpath_each_segment(path, separators, [](std::string_view segment) { return segment != ".."; });
}

}  // namespace

std::expected<std::string, CloudError> normalize_remote_path(std::string_view path) {
  std::string normal;
  normal.reserve(path.size() + 1);
  const bool resolved = rpath_each_segment(path, "/", [&normal](std::string_view segment) {
    if (segment == "..") return false;
    if (!segment.empty() && segment != ".") normal.append("/").append(segment);
    return true;
  });
  if (!resolved) return rpath_invalid();
  if (normal.empty()) normal = "/";
  return normal;
}

std::expected<std::string, CloudError> validate_remote_path(std::string_view root, std::string_view path) {
  if (path.find_first_of(kRpathRefusedBytes) != std::string_view::npos || !common::text::is_valid_utf8(path) ||
      rpath_has_dot_dot_segment(path, "/")) {
    return rpath_invalid();
  }
  auto normal_root = normalize_remote_path(root);
  if (!normal_root) return normal_root;
  // An absolute path stands as it is; a relative one goes under the root
  // (the doubled "/" after the root "/" is an empty segment and dropped).
  auto candidate = path.starts_with('/') ? normalize_remote_path(path)
                                         : normalize_remote_path(std::string(*normal_root).append("/").append(path));
  if (!candidate) return candidate;
  if (!is_within_root(*normal_root, *candidate)) return std::unexpected(CloudError(CloudErrorKind::OutsideCloudFolder));
  return candidate;
}

bool is_within_root(std::string_view root, std::string_view path) {
  const auto normal_root = normalize_remote_path(root);
  if (!normal_root || rpath_has_dot_dot_segment(path, "/\\")) return false;
  const std::string_view top = *normal_root;
  if (path == top) return true;
  if (top == "/") return path.starts_with('/');
  return path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/';
}

std::string remote_parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::expected<std::string, CloudError> remote_path_from_bytes(std::string_view bytes) {
  if (!common::text::is_valid_utf8(bytes)) return rpath_invalid();
  std::string text(bytes);
  std::ranges::replace(text, '\\', '/');
  return text;
}

}  // namespace brackmoor::cloud
