/*
 * Turns the bytes of one tree object into checked entries, and supplies the mode strings and name
 * order that go with them. parse_tree walks the payload front to back, cutting one entry off its
 * view per pass and comparing each name with the entry before it through git_order_less, so order
 * is checked without a second pass. No state is kept between calls, and the first bad entry ends
 * the parse with an error instead of a partial list.
 */
#include "local-git/trees/tree_object.h"

#include <algorithm>
#include <cstring>

#include "local-git/trees/tree_paths.h"

namespace brackmoor::local_git {

namespace {
constexpr std::string_view kTooManyEntriesText = "tree entry count exceeds the limit";
constexpr std::string_view kNoModeSeparatorText = "tree entry has no mode separator";
constexpr std::string_view kUnsupportedModeText = "tree contains an unsupported file mode";
constexpr std::string_view kNoPathTerminatorText = "tree entry has no path terminator";
constexpr std::string_view kInvalidNameText = "tree contains an invalid component name";
constexpr std::string_view kNotGitOrderText = "tree entries are duplicate or not in Git order";
constexpr std::string_view kTruncatedIdText = "tree entry has a truncated object ID";

// The byte at `at` of a name as Git orders it: the name, then "/" for a
// directory, then nothing (-1).
int git_order_byte(std::string_view name, bool is_directory, std::size_t at) {
  // The cast keeps bytes above 0x7F positive; as a signed char, 0xFF would equal the -1 that marks
  // the end of a name.
  if (at < name.size()) return static_cast<unsigned char>(name[at]);
  if (at == name.size() && is_directory) return '/';
  return -1;
}
}  // namespace

std::string_view entry_mode_text(EntryMode mode) {
  switch (mode) {
    case EntryMode::Regular: return "100644";
    case EntryMode::Executable: return "100755";
    case EntryMode::Directory: return "40000";
  }
  return "100644";
}

// Folder "a" against file "a-b" agrees on one byte, then compares "/" (0x2F) with "-" (0x2D), so
// the file comes first. A file "a" yields -1 at that point and comes before "a-b".
bool git_order_less(std::string_view a, bool a_is_directory, std::string_view b, bool b_is_directory) {
  const std::size_t common = std::min(a.size(), b.size());
  if (const int compared = std::memcmp(a.data(), b.data(), common); compared != 0) return compared < 0;
  for (std::size_t at = common;; ++at) {
    const int left = git_order_byte(a, a_is_directory, at);
    const int right = git_order_byte(b, b_is_directory, at);
    if (left != right) return left < right;
    // Both names ended together, so neither is less; parse_tree relies on this to refuse a
    // repeated entry.
    if (left < 0) return false;
  }
}

std::expected<std::vector<TreeEntry>, LocalGitError> parse_tree(std::string_view payload) {
  auto corrupt = [](std::string_view text) { return std::unexpected(LocalGitError::corrupt(std::string(text))); };
  std::vector<TreeEntry> entries;
  std::string_view rest = payload;
  while (!rest.empty()) {
    if (entries.size() >= kMaxTreeEntries) {
      return std::unexpected(LocalGitError::limit_exceeded(std::string(kTooManyEntriesText)));
    }
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return corrupt(kNoModeSeparatorText);
    const std::string_view mode_text = rest.substr(0, space);
    TreeEntry entry;
    if (mode_text == "100644") {
      entry.mode = EntryMode::Regular;
    } else if (mode_text == "100755") {
      entry.mode = EntryMode::Executable;
    } else if (mode_text == "40000") {
      entry.mode = EntryMode::Directory;
    } else {
      return corrupt(kUnsupportedModeText);
    }
    // The search starts after the first space, so a name may itself contain spaces.
    const std::size_t nul = rest.find('\0', space + 1);
    if (nul == std::string_view::npos) return corrupt(kNoPathTerminatorText);
    const std::string_view name = rest.substr(space + 1, nul - space - 1);
    if (name.empty() || name.size() > kMaxPathComponent || name.find('/') != std::string_view::npos) {
      return corrupt(kInvalidNameText);
    }
    const bool is_directory = entry.mode == EntryMode::Directory;
    if (!entries.empty()) {
      const TreeEntry& previous = entries.back();
      if (!git_order_less(previous.name, previous.mode == EntryMode::Directory, name, is_directory)) {
        return corrupt(kNotGitOrderText);
      }
    }
    // The NUL lies inside the view, so the subtraction cannot wrap below zero.
    if (rest.size() - nul - 1 < 20) return corrupt(kTruncatedIdText);
    entry.name = std::string(name);
    entry.id = object_id_from_raw(rest.substr(nul + 1, 20));
    entries.push_back(std::move(entry));
    // The id may hold any byte, even NUL, so it is skipped by length. For "100644 a" the NUL is at
    // 8 and 29 bytes go.
    rest.remove_prefix(nul + 1 + 20);
  }
  return entries;
}

}  // namespace brackmoor::local_git
