// Starting a chat turn for a message: the checks and host inputs that come
// before the turn's preparation, shared by a sent message and the queue
// drain, and the start of a sent message that runs its turn to the end.
#pragma once

#include "app-core/turn/prepare_turn.h"
#include "app-core/turn/turn_state.h"

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <vector>

namespace brackmoor::core {

inline constexpr const char* kProjectWorkContextAction = "core:project-work-context";
inline constexpr const char* kWorklistHeading = "Project worklist (current state, not permission to make changes):\n";
inline constexpr const char* kWorklistSelectedPrefix = "Selected Action Item ";
inline constexpr const char* kWorklistSelectedSuffix =
    ". Use project_work_get to read its finding and acceptance checks.\n";
inline constexpr const char* kWorklistGuidance =
    "Use project_work_get/list to recover reports and exact acceptance criteria. For an authorized fix, move the "
    "item to in_progress, make the change, run relevant checks, then mark fixed with resolution and fresh successful "
    "saved evidence references. Do not close an item merely because a file was edited. If the user's reference to "
    "'this' is ambiguous, resolve it before changing files.";

/// The default project note for a chat whose selected Action Item is
/// `action_item_ref`; only a text reference is named in it.
std::string format_project_worklist(const bj::value& action_item_ref);

/// What a turn's preparation takes from the host: its environment
/// description and the chat's project note; beside them the turn's tools
/// and instructions built from that environment.
struct TurnHostInputs {
  bj::value environment;
  std::string note;
  PrebuiltTurn prebuilt;
};

/// Asks the host for the environment and the chat's project note, and
/// builds the turn's tools and instructions while the host reads the note.
/// It only reads, so it may run before the start's checks (the queue drain
/// gathers them while its save is written).
Task<TurnHostInputs> gather_turn_host_inputs(std::shared_ptr<AppCore> core, std::string chat_id);

/// Checks that the chat may start a turn now, gathers the host's environment
/// and prepares the turn, with the project note asked for meanwhile and
/// pending in the prepared turn. An error means that nothing changed;
/// success means that the chat's running turn is registered.
Task<Result<PreparedTurn>> start_chat_turn(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                                           std::vector<std::string> image_ids, std::vector<std::string> file_ids,
                                           TurnOptions options);

/// The same start with the host's inputs gathered beforehand: the same
/// checks, then the preparation with those inputs.
Task<Result<PreparedTurn>> start_chat_turn(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                                           std::vector<std::string> image_ids, std::vector<std::string> file_ids,
                                           TurnOptions options, TurnHostInputs inputs);

/// Waits for a worklist note the host still reads and puts it into the
/// turn's `worklist_note`; at once when there is none.
Task<void> take_worklist_note(PreparedTurn& prepared);

/// Starts the turn of a sent message and runs it to its end, counted as
/// active work while it runs. An error means that no turn ran.
Task<Status> start_message_turn(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                                std::vector<std::string> image_ids, std::vector<std::string> file_ids,
                                TurnOptions options);

}  // namespace brackmoor::core
