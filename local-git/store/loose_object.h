// Loose objects: "<kind> <size>\0<payload>" as one zlib stream under its
// SHA-1 in the objects folder. Never packed, never replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "local-git/store/local_git_error.h"
#include "local-git/store/object_id.h"

namespace brackmoor::local_git {

/// Largest payload of any object.
inline constexpr std::uint64_t kMaxObjectPayload = 268'435'456;
/// Largest stored (compressed) object file.
inline constexpr std::uint64_t kMaxStoredObject = 269'484'032;
/// Inflating stops when the data reaches this many bytes.
inline constexpr std::size_t kInflateCap = 268'435'712;
/// Largest tree payload.
inline constexpr std::size_t kMaxTreePayload = 4'194'304;
/// Largest commit payload.
inline constexpr std::size_t kMaxCommitPayload = 131'072;

/// A kind and payload read back from the store.
struct StoredObject {
  std::string kind;     ///< "blob", "tree" or "commit"
  std::string payload;  ///< the object's bytes after the header
};

/// Stores `payload` as an object of `kind` in the opened objects folder and
/// returns its id; an existing file of that name is checked, never replaced.
/// A batch of one (object_batch.h). Called with the repository's writer
/// lock held.
std::expected<ObjectId, LocalGitError> write_object(int objects_fd, std::string_view kind,
                                                    std::string_view payload);

/// True for the kinds the store holds: "blob", "tree" and "commit".
bool is_object_kind(std::string_view kind);

/// Where an object's file lies in the objects folder.
struct ObjectPath {
  std::string folder;  ///< the fan-out folder: the id's first two digits
  std::string file;    ///< the name there: the other 38
};

/// The fan-out folder and file name of `id`.
ObjectPath object_path(const ObjectId& id);

/// Decodes a stored object file that must hold the object `expected`.
std::expected<StoredObject, LocalGitError> decode_object(std::string_view stored,
                                                         const ObjectId& expected);

/// Reads and decodes the object `id` from the opened objects folder.
std::expected<StoredObject, LocalGitError> read_object(int objects_fd, const ObjectId& id);

}  // namespace brackmoor::local_git
