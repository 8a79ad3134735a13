// An opened private repository on one branch: the branch's name and the
// three folder handles that every value of one opening shares.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/os/files.h"

namespace brackmoor::local_git {

/// The folders of one opened repository, closed when the last value using them goes.
struct RepositoryHandles {
  common::os::UniqueFd repository;  ///< the repository folder
  common::os::UniqueFd objects;     ///< its "objects" folder
  common::os::UniqueFd heads;       ///< its "refs/heads" folder
};

/// A repository opened on one branch; copies share the handles across threads.
class LocalRepository {
 public:
  /// A value on `branch` over `handles`.
  LocalRepository(std::string branch, std::shared_ptr<const RepositoryHandles> handles)
      : branch_(std::move(branch)), handles_(std::move(handles)) {}

  /// The branch the value works on: "main" or a managed branch.
  const std::string& branch() const { return branch_; }
  /// The repository folder.
  int repository_fd() const { return handles_->repository.get(); }
  /// The "objects" folder.
  int objects_fd() const { return handles_->objects.get(); }
  /// The "refs/heads" folder.
  int heads_fd() const { return handles_->heads.get(); }
  /// The same handles on another branch.
  LocalRepository on_branch(std::string branch) const { return {std::move(branch), handles_}; }

 private:
  std::string branch_;
  std::shared_ptr<const RepositoryHandles> handles_;
};

/// The name of the history branch.
inline constexpr std::string_view kHistoryBranch = "main";

}  // namespace brackmoor::local_git
