// Tree object payloads: mode, space, name, NUL and the 20-byte id per
// entry, in Git order.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "local-git/store/local_git_error.h"
#include "local-git/store/object_id.h"

namespace brackmoor::local_git {

/// Most entries in one tree object.
inline constexpr std::size_t kMaxTreeEntries = 50'000;

/// The three modes the store knows.
enum class EntryMode {
  Regular,     ///< "100644"
  Executable,  ///< "100755"
  Directory,   ///< "40000"
};

/// One entry of a parsed tree.
struct TreeEntry {
  std::string name;  ///< 1 to 255 bytes, no "/" or NUL (not necessarily UTF-8)
  ObjectId id;       ///< the blob or tree it names
  EntryMode mode = EntryMode::Regular;  ///< its mode

  bool operator==(const TreeEntry&) const = default;
};

/// The mode as a tree entry writes it.
std::string_view entry_mode_text(EntryMode mode);

/// Git order: names compared as bytes with "/" after a directory's name.
bool git_order_less(std::string_view a, bool a_is_directory, std::string_view b, bool b_is_directory);

/// Parses a tree payload into its entries in stored order.
std::expected<std::vector<TreeEntry>, LocalGitError> parse_tree(std::string_view payload);

}  // namespace brackmoor::local_git
