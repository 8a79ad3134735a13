#include "shell/pages/frontend_files.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "common/os/files.h"
#include "common/text/text.h"
#include "common/url/percent_encoding.h"

namespace brackmoor::shell {

namespace fs = std::filesystem;

namespace {

struct ContentTypeRow {
  std::string_view extension;
  std::string_view content_type;
};

constexpr ContentTypeRow kContentTypes[] = {
    {"html", "text/html"},       {"js", "text/javascript"},   {"mjs", "text/javascript"},
    {"css", "text/css"},         {"json", "application/json"}, {"svg", "image/svg+xml"},
    {"png", "image/png"},        {"webp", "image/webp"},       {"woff2", "font/woff2"},
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

/// "C:" and the like: a drive prefix, which only the first component can carry.
bool has_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

/// The canonical absolute form of `path`, every link resolved; none when it
/// cannot be resolved.
std::optional<fs::path> canonical_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

/// Whether the components of `folder` are a leading part of those of `file`.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (const fs::path& component : folder) {
    // A trailing separator shows up as an empty last component.
    if (component.empty()) continue;
    if (f == file.end() || *f != component) return false;
    ++f;
  }
  return true;
}

}  // namespace

std::string_view request_path(std::string_view request_uri) {
  std::string_view rest = request_uri;
  if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    rest.remove_prefix(authority_end == std::string_view::npos ? rest.size() : authority_end);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

std::optional<std::string> frontend_relative_path(std::string_view path) {
  const std::string decoded = common::url::percent_decode(path);
  // A NUL would cut the path short where the system reads it.
  if (!common::text::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
  std::string_view rest = decoded;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // A backslash here is a root of its own, and a drive a prefix: neither
  // is a name below the folder.
  if (rest.starts_with('\\')) return std::nullopt;

  std::string relative;
  bool first = true;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end == rest.size() ? end : end + 1);
    if (first && (component == "." || has_drive_prefix(component))) return std::nullopt;
    first = false;
    if (component == "..") return std::nullopt;
    if (component.empty() || component == ".") continue;
    if (!relative.empty()) relative += '/';
    relative += component;
  }
  return relative;
}

std::string_view frontend_content_type(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // ".html" and ".." have no extension.
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return kOctetStreamType;
  const std::string_view extension = file_name.substr(dot + 1);
  for (const ContentTypeRow& row : kContentTypes) {
    if (row.extension == extension) return row.content_type;
  }
  return kOctetStreamType;
}

SchemeResponse frontend_response(const fs::path& frontend_root, std::string_view request_uri) {
  const SchemeResponse not_found = SchemeResponse::empty(404);
  if (frontend_root.empty()) return not_found;
  const std::optional<std::string> relative = frontend_relative_path(request_path(request_uri));
  if (!relative) return not_found;
  const std::optional<fs::path> folder = canonical_path(frontend_root);
  const std::optional<fs::path> file = canonical_path(frontend_root / *relative);
  if (!folder || !file || !lies_inside(*file, *folder)) return not_found;
  // The canonical path holds no link, so the read's refusal of links only
  // matters when the tree changes meanwhile; a FIFO never blocks the read.
  auto bytes = common::os::read_bounded_file(*file, std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return not_found;
  SchemeResponse response;
  response.headers.emplace_back("Content-Type", std::string(frontend_content_type(file->filename().native())));
  response.body = std::move(*bytes);
  return response;
}

}  // namespace brackmoor::shell
