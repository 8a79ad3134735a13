#include "files/engine/reading_tools.h"

#include "common/text/text.h"
#include "files/engine/directory_listing.h"
#include "files/engine/text_lines.h"
#include "files/paths/project_root.h"

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace brackmoor::files {

namespace {

namespace bj = boost::json;

/// One search call: what it looks for, what it found, where the walk is.
struct SearchWalk {
  const std::filesystem::path& root;
  std::string_view query;
  const CancelCheck& cancel;
  bj::array matches;
  std::uint64_t scanned = 0;
  RelativePath stack;

  bool full() const { return scanned > kSearchScanLimit || matches.size() >= kSearchMatchLimit; }
};

struct SearchedEntry {
  std::string name;
  EntryType type;
};

bool is_cancellation(const FileError& error) { return error.kind == FileErrorKind::Cancelled; }

/// Searches the file at the walk's stack. Its failures other than
/// cancellation are the walk's to ignore.
std::expected<void, FileError> search_file(SearchWalk& walk) {
  std::filesystem::path path = walk.root;
  for (const auto& component : walk.stack) path /= component;
  auto file = open_regular_file_inside(walk.root, path);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(describe_io_error(common::os::last_error()));
  if (static_cast<std::uint64_t>(st.st_size) > kSearchFileLimit) return {};
  auto read = read_limited(file->get(), kSearchFileLimit, FileError{kSearchFileTooLargeText, FileErrorKind::SizeLimit},
                           walk.cancel);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string_view raw(reinterpret_cast<const char*>(read->data()), read->size());
  if (raw.find('\0') != std::string_view::npos) return {};

  // Most files are valid UTF-8 and do not hold the query at all: they are
  // neither copied nor split into lines.
  const bool valid = common::text::is_valid_utf8(raw);
  const std::string lossy = valid ? std::string() : common::text::to_valid_utf8_lossy(raw);
  const std::string_view text = valid ? raw : std::string_view(lossy);
  // An empty file's text has no data pointer at all, which memmem must not be given.
  if (text.size() < walk.query.size()) return {};
  if (::memmem(text.data(), text.size(), walk.query.data(), walk.query.size()) == nullptr) return {};
  const std::string match_path = join_components(walk.stack);
  std::int64_t number = 0;
  for_each_text_line(text, [&](std::string_view line) {
    if (walk.matches.size() >= kSearchMatchLimit) return false;
    ++number;
    if (line.find(walk.query) != std::string_view::npos) {
      bj::object match;
      match["path"] = match_path;
      match["line"] = number;
      match["text"] = common::text::truncate_utf16(line, kSearchLineUnits);
      walk.matches.push_back(std::move(match));
    }
    return true;
  });
  return {};
}

/// The entries of the folder at the walk's stack, sorted by name; none when
/// the folder cannot be reached or opened (it is then skipped).
std::expected<std::vector<SearchedEntry>, FileError> searched_entries(SearchWalk& walk) {
  std::vector<SearchedEntry> entries;
  auto resolved = resolve_inside_root(walk.root, walk.stack);
  if (!resolved) return entries;
  auto folder = open_directory_inside(walk.root, *resolved);
  if (!folder) return entries;
  auto listing = DirectoryListing::open(std::move(*folder));
  if (!listing) return entries;
  for (;;) {
    if (auto stop = check_cancelled(walk.cancel); !stop) return std::unexpected(std::move(stop.error()));
    auto entry = listing->next();
    // A failing folder stream gives no more entries; what was read is kept.
    if (!entry || !*entry) break;
    if (!(*entry)->type || !common::text::is_valid_utf8((*entry)->name)) continue;
    entries.push_back({std::move((*entry)->name), *(*entry)->type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const SearchedEntry& a, const SearchedEntry& b) { return a.name < b.name; });
  return entries;
}

/// Searches the folder at the walk's stack, depth first. Only cancellation
/// fails it. The folder is closed before its subfolders are entered, so a
/// deep tree holds one open folder at a time.
std::expected<void, FileError> search_directory(SearchWalk& walk) {
  if (auto stop = check_cancelled(walk.cancel); !stop) return std::unexpected(std::move(stop.error()));
  if (walk.full()) return {};
  auto entries = searched_entries(walk);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (auto& entry : *entries) {
    if (entry.type == EntryType::Link || entry.name.starts_with('.') || is_skipped_entry_name(entry.name)) continue;
    // A walk that filled up below this folder ends here without counting
    // this entry: "scanned" counts only entries that were looked at.
    if (walk.full()) return {};
    ++walk.scanned;
    if (walk.full()) return {};
    walk.stack.push_back(std::move(entry.name));
    auto searched = entry.type == EntryType::Directory ? search_directory(walk) : search_file(walk);
    walk.stack.pop_back();
    if (!searched && (entry.type == EntryType::Directory || is_cancellation(searched.error()))) {
      return std::unexpected(std::move(searched.error()));
    }
  }
  return {};
}

}  // namespace

std::expected<bj::value, FileError> search_files_tool(const std::filesystem::path& root, const bj::object& arguments,
                                                      const CancelCheck& cancel) {
  const bj::value* query = arguments.if_contains("query");
  if (query == nullptr || !query->is_string() || query->get_string().empty()) {
    return std::unexpected(FileError{kQueryRequiredText, FileErrorKind::InvalidArgument});
  }
  SearchWalk walk{root, std::string_view(query->get_string()), cancel, {}, 0, {}};
  if (auto searched = search_directory(walk); !searched) return std::unexpected(std::move(searched.error()));

  const bool limited = walk.full();
  bj::object result;
  result["matches"] = std::move(walk.matches);
  result["scanned"] = walk.scanned;
  result["limited"] = limited;
  return bj::value(std::move(result));
}

}  // namespace brackmoor::files
