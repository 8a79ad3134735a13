/*
 * Turns a flat map of paths into git tree objects and back. Writing validates the whole set, adds
 * each blob to a batch, gathers the paths in a DirNode hierarchy and then writes folders from the
 * inside out, since a tree entry needs the id of what it names. Reading walks the stored trees
 * depth first with a TreeCollector, checks each name and object kind on the way, and passes the
 * result through the same validation. The overload taking a descriptor commits the batch itself;
 * with a caller's batch, the commit is left to the caller.
 */
#include "local-git/trees/tree_files.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/text/text.h"
#include "local-git/store/loose_object.h"
#include "local-git/store/object_batch.h"
#include "local-git/trees/tree_object.h"
#include "local-git/trees/tree_paths.h"

namespace brackmoor::local_git {

namespace {
constexpr std::string_view kSnapshotFileCountText = "snapshot file count exceeds the limit";
constexpr std::string_view kConflictBetweenText = "file/directory path conflict between {} and {}";
constexpr std::string_view kPerFileSizeText = "file {} exceeds the per-file size limit";
constexpr std::string_view kTotalBytesText = "snapshot exceeds the total byte limit";
constexpr std::string_view kConflictAtText = "file/directory path conflict at {}";
constexpr std::string_view kDuplicatePathText = "duplicate or conflicting path {}";
constexpr std::string_view kNestingText = "tree nesting limit exceeded";
constexpr std::string_view kTreeSizeText = "Git tree object exceeds the size limit";
constexpr std::string_view kCycleText = "cycle in tree object graph";
constexpr std::string_view kNonTreeText = "tree reference {} names a non-tree object";
constexpr std::string_view kNonUtf8PathText = "non-UTF-8 Git paths are not supported by the string path API";
constexpr std::string_view kTreeFileCountText = "tree file count exceeds the limit";
constexpr std::string_view kNonBlobText = "tree entry {} names a non-blob object";
constexpr std::string_view kBlobSizeText = "blob for {} exceeds the file size limit";
constexpr std::string_view kDuplicateTreePathText = "duplicate tree path {}";

// The returned std::unexpected converts to whichever std::expected type the calling function has,
// so one helper serves all of them.
std::unexpected<LocalGitError> tree_files_error(LocalGitError::Kind kind, std::string text) {
  return std::unexpected(LocalGitError::make(kind, std::move(text)));
}

// fmt checks format strings at compile time; fmt::runtime is needed because the pattern arrives as
// a parameter.
template <typename... Args>
std::string tree_text(std::string_view pattern, const Args&... args) {
  return fmt::format(fmt::runtime(pattern), args...);
}

// A folder being written: children by name, or a file's blob.
struct DirNode {
  // A file uses blob and executable and has no children; a folder uses children alone.
  bool is_file = false;
  ObjectId blob;
  bool executable = false;
  std::map<std::string, std::unique_ptr<DirNode>> children;
};

std::expected<void, LocalGitError> insert_tree_path(DirNode& folder, std::string_view text, const ObjectId& blob,
                                                    bool executable) {
  // Walks down folder by folder, creating those not there yet. For a/b/c it enters a, then b, and
  // leaves c as the file name.
  DirNode* current = &folder;
  for (;;) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) break;
    const std::string name(text.substr(0, slash));
    auto& child = current->children[name];
    if (!child) {
      child = std::make_unique<DirNode>();
    } else if (child->is_file) {
      return tree_files_error(LocalGitError::Kind::InvalidInput, tree_text(kConflictAtText, text));
    }
    current = child.get();
    text.remove_prefix(slash + 1);
  }
  const std::string name(text);
  if (current->children.contains(name)) {
    return tree_files_error(LocalGitError::Kind::InvalidInput, tree_text(kDuplicatePathText, name));
  }
  auto file = std::make_unique<DirNode>();
  file->is_file = true;
  file->blob = blob;
  file->executable = executable;
  current->children.emplace(name, std::move(file));
  return {};
}

// Adds the innermost folders first and returns the id of this one. The root is depth 0, so a file
// below 64 folders still passes and the call for a 65th is refused.
std::expected<ObjectId, LocalGitError> write_tree_node(ObjectBatch& batch, const DirNode& folder, int depth) {
  if (depth > kMaxTreeDepth) {
    return tree_files_error(LocalGitError::Kind::LimitExceeded, std::string(kNestingText));
  }
  std::vector<const std::pair<const std::string, std::unique_ptr<DirNode>>*> order;
  order.reserve(folder.children.size());
  for (const auto& child : folder.children) order.push_back(&child);
  // Byte order already; only folders move past names that continue theirs
  // with a byte below "/".
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    // Example: children a (folder), a.b and a0 leave the map as a, a.b, a0 and are written as a.b,
    // a, a0, because the folder counts as a/.
    return git_order_less(a->first, !a->second->is_file, b->first, !b->second->is_file);
  });
  std::string payload;
  for (const auto* child : order) {
    const DirNode& node = *child->second;
    ObjectId id = node.blob;
    EntryMode mode = node.executable ? EntryMode::Executable : EntryMode::Regular;
    if (!node.is_file) {
      auto written = write_tree_node(batch, node, depth + 1);
      if (!written) return written;
      id = *written;
      mode = EntryMode::Directory;
    }
    payload += entry_mode_text(mode);
    payload += ' ';
    payload += child->first;
    payload += '\0';
    payload += id.raw();
    // Measured after each entry, so an oversized folder stops before the rest of its children are
    // written.
    if (payload.size() > kMaxTreePayload) {
      return tree_files_error(LocalGitError::Kind::LimitExceeded, std::string(kTreeSizeText));
    }
  }
  return batch.add("tree", payload);
}

// Holds the state of one read: result grows over the whole walk, while ancestors holds just the
// ids between the root and the current folder.
struct TreeCollector {
  int objects_fd;
  std::set<ObjectId> ancestors;
  TreeFiles result;

  std::expected<void, LocalGitError> collect(const ObjectId& id, const std::string& prefix, int depth) {
    using Kind = LocalGitError::Kind;
    if (depth > kMaxTreeDepth) return tree_files_error(Kind::LimitExceeded, std::string(kNestingText));
    if (!ancestors.insert(id).second) return tree_files_error(Kind::Corrupt, std::string(kCycleText));
    auto object = read_object(objects_fd, id);
    if (!object) return std::unexpected(object.error());
    if (object->kind != "tree") return tree_files_error(Kind::Corrupt, tree_text(kNonTreeText, object_id_hex(id)));
    auto entries = parse_tree(object->payload);
    if (!entries) return std::unexpected(entries.error());
    for (const TreeEntry& entry : *entries) {
      if (!common::text::is_valid_utf8(entry.name)) {
        return tree_files_error(Kind::Unsupported, std::string(kNonUtf8PathText));
      }
      // parse_tree lets . and .. through, so they are stopped here, before they become part of a
      // path.
      if (auto valid = validate_path_component(entry.name); !valid) return valid;
      const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      if (auto valid = validate_relative_path(path); !valid) return valid;
      if (entry.mode == EntryMode::Directory) {
        if (auto inner = collect(entry.id, path, depth + 1); !inner) return inner;
        continue;
      }
      // Tested before the blob is read, so no content is loaded for a file beyond the limit.
      if (result.size() >= kMaxTreeFiles) {
        return tree_files_error(Kind::LimitExceeded, std::string(kTreeFileCountText));
      }
      auto blob = read_object(objects_fd, entry.id);
      if (!blob) return std::unexpected(blob.error());
      if (blob->kind != "blob") return tree_files_error(Kind::Corrupt, tree_text(kNonBlobText, path));
      if (blob->payload.size() > kMaxTreeFileBytes) {
        return tree_files_error(Kind::LimitExceeded, tree_text(kBlobSizeText, path));
      }
      const bool executable = entry.mode == EntryMode::Executable;
      if (!result.emplace(path, TreeFile{std::move(blob->payload), executable}).second) {
        return tree_files_error(Kind::Corrupt, tree_text(kDuplicateTreePathText, path));
      }
    }
    // The same subtree may stand at several places; only self-containment is a cycle.
    ancestors.erase(id);
    return {};
  }
};
}  // namespace

std::expected<void, LocalGitError> validate_tree_files(const TreeFiles& files) {
  using Kind = LocalGitError::Kind;
  if (files.size() > kMaxTreeFiles) return tree_files_error(Kind::LimitExceeded, std::string(kSnapshotFileCountText));
  const std::string* previous = nullptr;
  std::uint64_t total = 0;
  for (const auto& [path, file] : files) {
    if (auto valid = validate_relative_path(path); !valid) return valid;
    // Only neighbours are compared. In map order a/b mostly follows a directly, but a-x would
    // stand between them; insert_tree_path catches that case when the set is written.
    if (previous != nullptr && path.size() > previous->size() && path.starts_with(*previous) &&
        path[previous->size()] == '/') {
      return tree_files_error(Kind::InvalidInput, tree_text(kConflictBetweenText, *previous, path));
    }
    if (file.content.size() > kMaxTreeFileBytes) {
      return tree_files_error(Kind::LimitExceeded, tree_text(kPerFileSizeText, path));
    }
    total += file.content.size();
    // Each size is capped before it is added and the sum is tested at once, so the total can't
    // wrap around.
    if (total > kMaxTreeTotalBytes) return tree_files_error(Kind::LimitExceeded, std::string(kTotalBytesText));
    previous = &path;
  }
  return {};
}

// Validation comes first so that a refused set adds nothing to the batch. A conflict found by
// insert_tree_path comes later, when the batch already holds blobs.
std::expected<ObjectId, LocalGitError> write_tree_files(ObjectBatch& batch, const TreeFiles& files) {
  if (auto valid = validate_tree_files(files); !valid) return std::unexpected(valid.error());
  DirNode root;
  for (const auto& [path, file] : files) {
    auto blob = batch.add("blob", file.content);
    if (!blob) return blob;
    if (auto inserted = insert_tree_path(root, path, *blob, file.executable); !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  return write_tree_node(batch, root, 0);
}

std::expected<ObjectId, LocalGitError> write_tree_files(int objects_fd, const TreeFiles& files) {
  ObjectBatch batch(objects_fd);
  auto tree = write_tree_files(batch, files);
  if (!tree) return tree;
  // Runs only when the root id is known; an error on the way returns without a commit.
  if (auto committed = batch.commit(); !committed) return std::unexpected(committed.error());
  return tree;
}

std::expected<TreeFiles, LocalGitError> read_tree_files(int objects_fd, const ObjectId& root) {
  TreeCollector collector{objects_fd, {}, {}};
  if (auto collected = collector.collect(root, "", 0); !collected) return std::unexpected(collected.error());
  // Finds what the walk does not test: a file and a folder of one name, and the total size.
  if (auto valid = validate_tree_files(collector.result); !valid) return std::unexpected(valid.error());
  // result is a member, so without std::move the map would be copied into the return value.
  return std::move(collector.result);
}

}  // namespace brackmoor::local_git
