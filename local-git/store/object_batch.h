// Loose objects stored together and made durable at once. Each new object
// is written under a temporary name in the objects folder, its writeback
// started at once; commit waits for every object's bytes to reach the
// disk, flushes the disk a single time, and only then gives each object its
// name in its fan-out folder and flushes the folders that gained one (a
// batch of one object flushes that object itself). So a crash or a kill
// leaves every object whole under its name or absent, as one flush per
// object would, at the cost of one flush per batch.
#pragma once

#include "local-git/store/local_git_error.h"
#include "local-git/store/object_id.h"
#include "local-git/store/relative_files.h"

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::local_git {

/// New objects of one writer, named together by commit. Used with the
/// repository's writer lock held, from one thread.
class ObjectBatch {
 public:
  /// A batch writing into the opened objects folder, which must outlive it.
  explicit ObjectBatch(int objects_fd);
  ObjectBatch(const ObjectBatch&) = delete;
  ObjectBatch& operator=(const ObjectBatch&) = delete;
  /// Removes the files of objects that were never named.
  ~ObjectBatch();

  /// The id of `payload` stored as an object of `kind`: an object already
  /// in the store is checked as write_object checks it and left as it is;
  /// a new one is written under a temporary name until commit.
  std::expected<ObjectId, LocalGitError> add(std::string_view kind, std::string_view payload);

  /// Makes every object added since the last commit durable and gives it
  /// its name. On a failure the objects not yet named are removed; those
  /// named already stay, as objects nothing refers to.
  std::expected<void, LocalGitError> commit();

 private:
  /// A new object waiting for its name.
  struct Pending {
    std::string folder;  ///< its fan-out folder: the first two digits
    std::string file;    ///< its name there: the other 38
    StagedFile staged;   ///< its file under a temporary name in the objects folder
  };

  std::expected<void, LocalGitError> settle_oldest();
  std::expected<void, LocalGitError> flush_pending();
  std::expected<void, LocalGitError> name_pending();
  std::expected<void, LocalGitError> match_taken_name(int folder_fd, const Pending& pending) const;

  int objects_fd_;
  std::vector<Pending> pending_;
  /// How many of pending_, from the front, have had their writeback waited for.
  std::size_t settled_ = 0;
  std::set<ObjectId> staged_ids_;
};

/// Removes the temporary files a killed writer left in the objects folder.
/// Called with the writer lock held, so that no live batch has any there.
void remove_abandoned_objects(int objects_fd) noexcept;

}  // namespace brackmoor::local_git
