// The desktop's "project-work-" host methods and the core's two internal
// requests over the work board: the project from the request's context,
// the lenient argument readers, one blocking task per store operation, the
// worklist note of a turn, the Markdown export through a save dialog, and
// "project-work-updated" to the main window after a change.
#pragma once

#include "app-core/core/unit.h"
#include "engine/link/desktop_link.h"

#include <boost/json/object.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::records {
class ProjectWorkStore;
}  // namespace brackmoor::records

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::project_work_unit {

inline constexpr std::string_view kInvalidItemUpdateText = "Invalid Action Item update.";
inline constexpr std::string_view kChooseItemToUpdateText = "Choose an Action Item to update.";
inline constexpr std::string_view kProjectRecordsWorkerStoppedText = "Project records worker stopped.";
inline constexpr std::string_view kWorklistNoteHeading =
    "Project worklist (current state, not permission to make changes):\n";
inline constexpr std::string_view kSelectedItemUnavailableText =
    "The previously selected action item is unavailable. Ask which item the user means.\n";
/// Characters of the selected item's text in the worklist note at most.
inline constexpr std::size_t kSelectedItemNoteCharacters = 2'200;

/// What the host methods work with.
struct ProjectWorkActionParts {
  std::shared_ptr<records::ProjectWorkStore> store;
  common::async::BlockingPool* blocking_pool = nullptr;
  DesktopLinkPtr link;
  std::shared_ptr<services::PrivacyLock> privacy_lock;
  /// Sends one must-deliver event to the main window.
  std::function<void(bj::value event)> emit_event;
};

/// One method's store operation for the request's project.
using ProjectWorkOperation = Result<bj::value> (*)(const bj::object& args, records::ProjectWorkStore& store,
                                                   std::string_view project_id);

/// One of the methods that run a store operation on the blocking pool.
struct ProjectWorkMethod {
  std::string_view name;
  ProjectWorkOperation operation = nullptr;
  core::RequestGates gates{};
  core::HostMethodReach reach = core::HostMethodReach::Window;
  /// Changes the board: the main window is told after it succeeded.
  bool changes_board = false;
};

/// The eleven, in the rows' order; the export, through a save dialog, is a row of its own.
extern const std::array<ProjectWorkMethod, 11> kProjectWorkMethods;

/// The blocking body of every method but the export: the method's store
/// operation, or its refusal as a Storage error.
Result<bj::value> handle_project_work_action(const ProjectWorkMethod& method, const bj::object& args,
                                             records::ProjectWorkStore& store, std::string_view project_id,
                                             const core::CancelHandle& cancel);

/// The twelve host method rows.
std::vector<core::HostMethodRow> project_work_host_methods(ProjectWorkActionParts parts);

}  // namespace brackmoor::engine::project_work_unit
