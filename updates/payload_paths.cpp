/*
 * Judges the relative paths found in update data and converts paths to text, working on the names
 * alone without touching the file system. Payload paths must meet the rules exactly as written,
 * while extraction paths are read more leniently, with repeated separators collapsed, and then
 * joined to a root. The file-list check applies the single-path check to each entry and adds the
 * rules that need the whole list. The text conversion checks only the encoding, so its result
 * still has to pass the payload check wherever that is required.
 */
#include "updates/payload_paths.h"

#include <algorithm>
#include <unordered_set>

#include "common/text/text.h"
#include "updates/digests.h"

namespace brackmoor::updates {

namespace {

// Entries must be lower case, because is_safe_component lowers the stem before searching here.
constexpr std::array<std::string_view, 22> kReservedStems{
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool is_safe_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  const char last = component.back();
  // Windows drops trailing dots and spaces, so "a." and "a" would name the same file there.
  if (last == ' ' || last == '.') return false;
  // Device names stay reserved whatever extension follows them.
  const std::string stem = common::text::ascii_lowered(component.substr(0, component.find('.')));
  // A name such as .config has nothing before its first dot and is accepted.
  if (stem.empty()) return true;
  // NUL.tar.gz has the stem nul and is refused; console.js has the stem console and passes.
  return std::find(kReservedStems.begin(), kReservedStems.end(), stem) == kReservedStems.end();
}

}  // namespace

bool is_safe_payload_path(std::string_view path, std::span<const std::string_view> groups) {
  if (path.empty() || path.size() > kMaxPayloadPathBytes) return false;
  if (path.front() == '/' || path.back() == '/') return false;
  for (const char c : path) {
    // On Windows a backslash separates components and a colon marks a drive or stream, so either
    // could change what the path means there.
    if (c == '\\' || c == ':') return false;
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  // Validity comes first so that to_nfc is given only valid UTF-8. Requiring the composed form
  // keeps two encodings of one name from both passing: e followed by U+0301 is refused, the single
  // U+00E9 is accepted.
  if (!common::text::is_valid_utf8(path) || common::text::to_nfc(path) != path) return false;
  std::size_t start = 0;
  std::string_view first;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_safe_component(component)) return false;
    if (start == 0) first = component;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The whole first component must match, case included: frontends/x and Data/x both fail.
  return std::find(groups.begin(), groups.end(), first) != groups.end();
}

std::expected<void, UpdateError> check_inventory_path(const FileRecordMap& files,
                                                      bool runtime_form) {
  if (files.size() > kMaxInventoryFiles)
    return std::unexpected(UpdateError::invalid_metadata("too many files"));
  const std::span<const std::string_view> groups =
      runtime_form ? std::span<const std::string_view>(kRuntimeGroups)
                   : std::span<const std::string_view>(kManifestGroups);
  const std::uint64_t limit =
      runtime_form ? kRuntimeInventoryByteLimit : kManifestInventoryByteLimit;
  std::unordered_set<std::string> lowered;
  std::uint64_t total = 0;
  // The map is already in ascending byte order of the paths.
  for (const auto& [path, record] : files) {
    // The insert comes last, so only a path that passed the other tests is remembered. It reports
    // false on a repeat: data/A.txt and data/a.txt collide, since they are one file where names
    // ignore case.
    if (!is_safe_payload_path(path, groups) || !is_sha256_hex(record.sha256) ||
        !lowered.insert(common::text::to_lower(path)).second) {
      return std::unexpected(
          UpdateError::invalid_metadata("unsafe/colliding inventory path: " + path));
    }
    // Tested before adding, because an unsigned sum would wrap to a small total and slip under the
    // limit. A total equal to the limit is accepted.
    if (record.bytes > UINT64_MAX - total) return std::unexpected(err_inventory_size_overflow());
    total += record.bytes;
    if (total > limit) {
      return std::unexpected(UpdateError::invalid_metadata("inventory exceeds byte limit"));
    }
  }
  return {};
}

std::expected<fs::path, UpdateError> resolve_extraction_path(const fs::path& root,
                                                             std::string_view relative) {
  fs::path result = root;
  std::size_t start = 0;
  bool first = true;
  // The bound includes the end itself, so a text ending in a separator gets one last empty
  // component. Thus a//b/ resolves to a/b under the root, and an empty text resolves to the root
  // itself.
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view component = relative.substr(start, end - start);
    if (component.empty()) {
      // A leading separator makes the path rooted; repeated or trailing
      // separators count as one.
      if (first && end < relative.size()) {
        return std::unexpected(UpdateError::unsafe_archive("unsafe path component"));
      }
    } else if (component == ".") {
      // ./a is refused, but a/./b resolves to a/b because a later dot is skipped.
      if (first) return std::unexpected(UpdateError::unsafe_archive("unsafe path component"));
    } else if (component == "..") {
      return std::unexpected(UpdateError::unsafe_archive("unsafe path component"));
    } else {
      result /= fs::path(std::string(component));
    }
    first = false;
    if (end == relative.size()) break;
    start = end + 1;
  }
  // Only plain names were appended, but the result is still checked against
  // the root component by component.
  auto names = [](const fs::path& path) {
    std::vector<fs::path> out;
    for (const fs::path& component : path) {
      // A root written with a trailing separator ends in an empty component; dropping it lets that
      // root match the start of the result.
      if (!component.empty()) out.push_back(component);
    }
    return out;
  };
  const std::vector<fs::path> root_names = names(root);
  const std::vector<fs::path> result_names = names(result);
  // The length is compared first because this form of std::equal reads as many names from the
  // result as the root has.
  if (result_names.size() < root_names.size() ||
      !std::equal(root_names.begin(), root_names.end(), result_names.begin())) {
    return std::unexpected(UpdateError::unsafe_archive("path escapes extraction root"));
  }
  return result;
}

std::expected<std::vector<std::string>, UpdateError> relative_path_text(const fs::path& relative,
                                                                        PathWalk walk) {
  std::vector<std::string> texts;
  for (const fs::path& component : relative) {
    const std::string& name = component.native();
    if (name.empty()) continue;  // the empty name after a trailing separator
    // A rooted path stays recognisable: /a joins to \/a, which is_safe_payload_path refuses for
    // its backslash.
    if (component == "/") {
      texts.emplace_back("\\");
      continue;
    }
    if (!common::text::is_valid_utf8(name)) {
      return std::unexpected(UpdateError::invalid_metadata(
          walk == PathWalk::Payload ? "non-UTF8 payload path" : "invalid backup path"));
    }
    texts.push_back(name);
  }
  return texts;
}

std::expected<std::string, UpdateError> joined_relative_path_text(const fs::path& relative,
                                                                  PathWalk walk) {
  auto texts = relative_path_text(relative, walk);
  if (!texts) return std::unexpected(texts.error());
  std::string joined;
  for (const std::string& text : *texts) {
    // No text in the list is empty, so `joined` is empty only before the first one, which gets no
    // separator. An empty path gives an empty text.
    if (!joined.empty()) joined += '/';
    joined += text;
  }
  return joined;
}

}  // namespace brackmoor::updates
