/*
 * Lists one folder of the project as a sorted, bounded JSON array. The path argument is parsed,
 * resolved against the root and opened, and the open folder is then handed to a DirectoryListing
 * that is read to its end. Any failure on the way, a cancellation included, gives up the whole
 * listing instead of returning part of it.
 */
#include "files/engine/reading_tools.h"

#include "common/text/text.h"
#include "files/engine/directory_listing.h"
#include "files/paths/project_root.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace brackmoor::files {

namespace {

namespace bj = boost::json;

struct ListedEntry {
  std::string name;
  // Views one of the string literals from listed_type_text, so it needs no owner.
  std::string_view type;
};

std::string_view listed_type_text(EntryType type) {
  switch (type) {
    case EntryType::Link:
      return "symlink";
    case EntryType::Directory:
      return "directory";
    case EntryType::File:
      break;
  }
  return "file";
}

/// Sorts by name, then type, as bytes, and keeps the first 400.
void keep_first_listed(std::vector<ListedEntry>& entries) {
  // Type breaks ties because two different raw names can become equal once invalid bytes are
  // replaced; without it their order would be unspecified.
  std::sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.type < b.type;
  });
  if (entries.size() > kListEntriesKept) entries.resize(kListEntriesKept);
}

/// The path argument: absent, null, false or "" list the root.
std::expected<std::string_view, FileError> listed_path(const bj::object& arguments) {
  const bj::value* path = arguments.if_contains("path");
  // Only false stands for the root among the booleans; true, numbers, arrays and objects reach the
  // refusal at the end.
  if (path == nullptr || path->is_null() || (path->is_bool() && !path->get_bool())) return ".";
  if (path->is_string()) return path->get_string().empty() ? std::string_view(".") : std::string_view(path->get_string());
  return std::unexpected(FileError{kUseRelativePathText, FileErrorKind::PathRefused});
}

}  // namespace

std::expected<bj::value, FileError> list_files_tool(const std::filesystem::path& root, const bj::object& arguments,
                                                    const CancelCheck& cancel) {
  auto path_text = listed_path(arguments);
  if (!path_text) return std::unexpected(std::move(path_text.error()));
  auto components = parse_relative_path(*path_text);
  if (!components) return std::unexpected(std::move(components.error()));
  auto resolved = resolve_inside_root(root, *components);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto folder = open_directory_inside(root, *resolved);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto listing = DirectoryListing::open(std::move(*folder));
  if (!listing) return std::unexpected(std::move(listing.error()));

  std::vector<ListedEntry> entries;
  for (;;) {
    if (auto stop = check_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
    auto entry = listing->next();
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) break;
    // This comes before the name filter, so an entry that could not be looked at fails the call
    // even if its name would be skipped.
    if (!(*entry)->type) return std::unexpected(std::move((*entry)->type.error()));
    if (is_skipped_entry_name((*entry)->name)) continue;
    entries.push_back({common::text::to_valid_utf8_lossy((*entry)->name), listed_type_text(*(*entry)->type)});
    // Trimming now and then bounds memory without changing the answer, since a dropped entry
    // already has 400 others sorted before it. With 7,000 listed entries, the vector is cut to 400
    // at entry 3,200 and again at 6,000, then ends at 1,400 for the last cut.
    if (entries.size() >= kListEntriesHeld) keep_first_listed(entries);
  }
  // Entries added since the last trim are still unsorted, and a small folder has not been sorted
  // at all.
  keep_first_listed(entries);

  bj::array result;
  result.reserve(entries.size());
  for (auto& entry : entries) {
    bj::object item;
    item["name"] = std::move(entry.name);
    item["type"] = entry.type;
    result.push_back(std::move(item));
  }
  return bj::value(std::move(result));
}

}  // namespace brackmoor::files
