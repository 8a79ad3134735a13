/*
 * Runs the worktree actions as coroutines: the entry function checks the app lock, waits for the
 * worktree permit and passes the call to a list, create, open, review or archive step. The state
 * is spread over three places that have to agree: a JSON record under the service root, a branch
 * in the parent project's history store with its checkout folder, and a chat in the application
 * core. Steps that touch more than one of them go in a fixed order, so that a failure part way
 * leaves something a later action can pick up. Slow repository work in create and review goes to
 * the blocking pool, and the core is fetched again after long waits.
 */
#include "engine/local_history/worktree_actions.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "app-core/records/chat.h"
#include "app-core/git_changes/worktree_chats.h"
#include "common/async/offload.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "engine/local_history/history_work.h"
#include "engine/local_history/worktree_checkout.h"
#include "engine/local_history/worktree_records.h"
#include "local-git/store/object_id.h"
#include "services/lock/app_lock.h"

#include <boost/json/array.hpp>

#include <filesystem>
#include <system_error>
#include <utility>

namespace brackmoor::engine::local_history_unit {

namespace {

using common::CoreError;
namespace fs = std::filesystem;

inline constexpr const char* kCreateNotice =
    "Open the worktree chat to work in its isolated folder and branch. Project memory, reports and accounting stay "
    "together. Original working files are unchanged; prior history objects are shared.";
inline constexpr const char* kOriginalProjectGoneText = "Original project no longer exists.";
inline constexpr const char* kCreateFromOriginalText = "Create another worktree from the original project.";
inline constexpr const char* kNameWorktreeText = "Give this worktree a name.";
inline constexpr const char* kCreationStoppedText = "Native worktree creation stopped.";
inline constexpr const char* kPathNotUnicodeText = "Worktree path is not Unicode.";
inline constexpr const char* kChooseWorktreeText = "Choose a managed worktree.";
inline constexpr const char* kWorktreeOfAnotherProjectText = "This worktree belongs to another project.";
inline constexpr const char* kUnknownWorktreeActionText = "Unknown managed worktree action.";
inline constexpr const char* kReviewStoppedText = "Worktree review stopped.";
inline constexpr const char* kDefaultWorktreeName = "Isolated work";
inline constexpr const char* kArchiveMessage = "Archive worktree";
// Counted in Unicode scalars, not bytes, so a name in a multi-byte script may take more than 80
// bytes.
constexpr std::size_t kMaxWorktreeNameCharacters = 80;
// Bounds the directory entries looked at, not the worktrees returned: entries of other projects
// and unreadable ones count too.
constexpr std::size_t kMaxListedRecords = 1'000;

// A missing member and one of another type both give nullopt, so callers handle the two alike.
std::optional<std::string> text_of(const bj::object& object, std::string_view name) {
  const bj::value* value = object.if_contains(name);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Only a JSON true counts; a missing member, the text "true" or the number 1 reads as false.
bool flag_of(const bj::object& object, std::string_view name) {
  const bj::value* value = object.if_contains(name);
  return value && value->is_bool() && value->get_bool();
}

// What a worktree chat carries: the record's id, project, branch and base.
bj::object managed_worktree(const std::string& id, const std::string& project_id, const bj::object& record) {
  bj::object managed;
  managed.emplace("id", id);
  managed.emplace("parentProjectId", project_id);
  // A member the record lacks is carried as null, so the chat has both names either way.
  managed.emplace("branch", record.contains("branch") ? record.at("branch") : bj::value(nullptr));
  managed.emplace("baseCommit", record.contains("baseCommit") ? record.at("baseCommit") : bj::value(nullptr));
  return managed;
}

// Walks the records folder and keeps the records whose parent is this project. A missing folder
// gives an empty list, not an error.
Task<Result<bj::value>> list_worktrees(LocalHistoryService& service, const core::ProjectRef& project) {
  // Only the refusal matters here: a project whose folder is an invalid checkout path, or a
  // checkout of another project, gets no list.
  auto checkout = load_managed_checkout(service.root, project);
  if (!checkout) co_return std::unexpected(std::move(checkout.error()));
  bj::array listed;
  const fs::path folder = service.root / kWorktreeRecordsFolder;
  std::error_code error;
  if (fs::exists(folder, error)) {
    fs::directory_iterator entries(folder, error);
    if (error) co_return std::unexpected(CoreError::invalid(error.message()));
    std::size_t looked = 0;
    // A failed increment turns the iterator into the end iterator, so the loop just stops; the
    // error is seen only by the check after it.
    for (; entries != fs::directory_iterator() && looked < kMaxListedRecords; entries.increment(error), ++looked) {
      // The file name without its extension is the worktree id. A record that does not load is
      // skipped, so one damaged file does not hide the others.
      auto record = load_worktree_record(service.root, entries->path().stem().string());
      if (!record || !text_of(*record, "parentProjectId").has_value() ||
          *text_of(*record, "parentProjectId") != project.id) {
        continue;
      }
      // Asked for only once a record matches, so a project without worktrees gets its empty list
      // even if the core cannot be had.
      auto core = service.core_cell->application_core();
      if (!core) co_return std::unexpected(std::move(core.error()));
      // The chat id comes from the core and replaces whatever the record stored, with null when
      // there is no chat. Only the answer changes; nothing is written back.
      std::optional<bj::value> chat = core::managed_worktree_chat_id(**core, *text_of(*record, "id"));
      (*record)["chatId"] = chat ? std::move(*chat) : bj::value(nullptr);
      listed.push_back(std::move(*record));
    }
    if (error) co_return std::unexpected(CoreError::invalid(error.message()));
  }
  bj::object answer;
  answer.emplace("worktrees", std::move(listed));
  answer.emplace("source", "native");
  answer.emplace("isolated", true);
  co_return answer;
}

// Copies and commits the project first, then writes the record, makes the chat and writes the
// record again with the chat's id. The service handle is taken by value so it stays alive across
// the waits.
Task<Result<bj::value>> create_worktree(LocalHistoryHandle service, const core::ProjectRef& given,
                                        const bj::object& args) {
  auto core = service->core_cell->application_core();
  if (!core) co_return std::unexpected(std::move(core.error()));
  // Looked up again by id, so the folder copied below is the one the core holds now, not the one
  // the caller passed.
  std::optional<core::ProjectRef> project = core::project_by_id(**core, given.id);
  if (!project) co_return std::unexpected(CoreError::invalid(kOriginalProjectGoneText));
  auto inside = load_managed_checkout(service->root, *project);
  if (!inside) co_return std::unexpected(std::move(inside.error()));
  // A worktree cannot be made from inside another worktree; the parent has to be an original
  // project.
  if (*inside) co_return std::unexpected(CoreError::invalid(kCreateFromOriginalText));
  const std::string requested = text_of(args, "name").value_or(kDefaultWorktreeName);
  // Trimmed before the cut, so leading blanks do not use up the 80 characters. A missing name gets
  // the default, while a name of blanks ends up empty and is refused.
  const std::string name(
      common::text::truncate_scalars(common::text::trim(requested), kMaxWorktreeNameCharacters));
  if (name.empty()) co_return std::unexpected(CoreError::invalid(kNameWorktreeText));

  const std::string id = common::text::new_uuid_v4();
  const std::string key = project_repo_key(project->id, project->root);
  const fs::path checkout = worktree_checkout_path(service->root, id);
  // The job owns copies of its strings because it runs on a pool thread; id, key and checkout stay
  // here for the record.
  WorktreeCheckoutJob job{.project_folder = project->root,
                          .repository = (service->root / key).string(),
                          .branch = kWorktreeBranchPrefix + id,
                          .name = name,
                          .checkout = checkout.string()};
  auto copy = [job = std::move(job)]() { return create_worktree_checkout(job); };
  // Two layers again: an empty outer result means the job never delivered an answer, an inner
  // error is the job's own.
  auto base = co_await common::async::offload_unless_lost(*service->blocking_pool, std::move(copy));
  if (!base) co_return std::unexpected(CoreError::invalid(kCreationStoppedText));
  if (!*base) co_return std::unexpected(std::move(base->error()));
  // The app may have been locked during the copy; the check comes before any record or chat is
  // written.
  if (services::is_app_locked(*service->app_lock)) co_return std::unexpected(CoreError::locked());

  bj::object record;
  record.emplace("id", id);
  record.emplace("name", name);
  record.emplace("parentProjectId", project->id);
  record.emplace("parentPath", project->root);
  // Stored so that a review can find the parent's store from the record alone.
  record.emplace("repoKey", key);
  record.emplace("branch", kWorktreeBranchPrefix + id);
  // Hex id of the baseline commit; review_worktree parses it back as the starting point of its
  // diff.
  record.emplace("baseCommit", **base);
  record.emplace("path", checkout.string());
  record.emplace("createdAt", worktree_created_at(std::chrono::system_clock::now()));
  record.emplace("archived", false);
  // Saved before the chat exists: if making the chat fails, the record remains, and a later
  // "worktree-open" makes the missing chat from it.
  if (auto saved = save_worktree_record(service->root, record); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  // Fetched again because the copy may have taken long; the chat is made on the core the cell
  // holds now.
  core = service->core_cell->application_core();
  if (!core) co_return std::unexpected(std::move(core.error()));
  if (!common::text::is_valid_utf8(checkout.string())) co_return std::unexpected(CoreError::invalid(kPathNotUnicodeText));
  auto chat = co_await core::create_worktree_chat(*core, project->id, checkout.string(), name,
                                                  managed_worktree(id, project->id, record),
                                                  text_of(args, "_sourceChatId"));
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // Read before the chat is moved into the answer, and the record is saved before it is moved as
  // well.
  record["chatId"] = chat->at("id");
  if (auto saved = save_worktree_record(service->root, record); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  bj::object answer;
  answer.emplace("worktree", std::move(record));
  answer.emplace("chat", std::move(*chat));
  answer.emplace("notice", kCreateNotice);
  co_return answer;
}

// Needs an existing chat; act_on_worktree makes one first if there is none.
Task<Result<bj::value>> open_worktree(LocalHistoryService& service, bj::object record, const core::Chat& chat) {
  // Either flag is enough, because the two can disagree: archive_worktree changes the chat before
  // the record, and a failed save in between leaves only the chat archived.
  if (flag_of(record, "archived") || flag_of(chat.extra, "worktreeArchived")) {
    auto core = service.core_cell->application_core();
    if (!core) co_return std::unexpected(std::move(core.error()));
    if (auto restored = co_await core::archive_worktree_chats(*core, chat.id, false); !restored) {
      co_return std::unexpected(std::move(restored.error()));
    }
  }
  // Cleared only after the chat is restored, so a failed restore leaves the record archived. The
  // save happens on every open, archived or not.
  record["archived"] = false;
  if (auto saved = save_worktree_record(service.root, record); !saved) co_return std::unexpected(std::move(saved.error()));
  bj::object answer;
  answer.emplace("worktree", std::move(record));
  answer.emplace("chatId", chat.id);
  answer.emplace("retained", true);
  co_return answer;
}

// Archives the chat, takes a last checkpoint of the checkout, then marks the record. Folder and
// branch are not removed here, which is what "retained" tells the caller.
Task<Result<bj::value>> archive_worktree(LocalHistoryHandle service, const core::ProjectRef& project,
                                         bj::object record, const std::optional<core::Chat>& chat) {
  // Without a chat, or with a record already archived, only the flag is written again, so a
  // repeated archive takes no second checkpoint.
  if (chat && !flag_of(record, "archived")) {
    auto core = service->core_cell->application_core();
    if (!core) co_return std::unexpected(std::move(core.error()));
    if (auto archived = co_await core::archive_worktree_chats(*core, chat->id, true); !archived) {
      co_return std::unexpected(std::move(archived.error()));
    }
    // Gives up this hold on the core before the checkpoint, which may run long; the rollback below
    // fetches its own.
    core->reset();
    bj::object checkpoint;
    checkpoint.emplace("action", "checkpoint");
    checkpoint.emplace("message", kArchiveMessage);
    // Parent project's id with the checkout's folder: that pair is what makes the folder count as
    // a managed checkout of this project.
    core::ProjectRef checkout{.id = project.id, .name = project.name, .root = text_of(record, "path").value_or("")};
    auto taken = co_await handle_local_history_action(service, std::move(checkout), std::move(checkpoint));
    // A failed checkpoint undoes the chat's archiving and leaves the record unmarked. The outcome
    // of the undo is ignored, so the caller sees the checkpoint's error, the real cause.
    if (!taken) {
      auto again = service->core_cell->application_core();
      if (!again) co_return std::unexpected(std::move(again.error()));
      (void)co_await core::archive_worktree_chats(*again, chat->id, false);
      co_return std::unexpected(std::move(taken.error()));
    }
  }
  record["archived"] = true;
  if (auto saved = save_worktree_record(service->root, record); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  bj::object answer;
  answer.emplace("worktree", std::move(record));
  answer.emplace("chatId", chat ? bj::value(chat->id) : bj::value(nullptr));
  answer.emplace("retained", true);
  co_return answer;
}

// Compares the branch's latest commit with the baseline stored in the record; it changes neither
// record nor chat, and a worktree without a chat can be reviewed too.
Task<Result<bj::value>> review_worktree(LocalHistoryService& service, bj::object record,
                                        const std::optional<core::Chat>& chat) {
  const std::string repository = (service.root / checkout_repo_key(record).value_or("")).string();
  const std::string branch = text_of(record, "branch").value_or("");
  auto base = local_git::parse_object_id(text_of(record, "baseCommit").value_or(""));
  if (!base) co_return std::unexpected(store_error(base.error()));
  // Captured by value: the job runs on another thread and must not refer to this coroutine's
  // locals.
  auto review = [repository, branch, base = *base]() { return review_worktree_branch(repository, branch, base); };
  auto reviewed = co_await common::async::offload_unless_lost(*service.blocking_pool, std::move(review));
  if (!reviewed) co_return std::unexpected(CoreError::invalid(kReviewStoppedText));
  if (!*reviewed) co_return std::unexpected(std::move(reviewed->error()));
  bj::object answer;
  answer.emplace("worktree", std::move(record));
  answer.emplace("chatId", chat ? bj::value(chat->id) : bj::value(nullptr));
  answer.emplace("review", std::move(**reviewed));
  co_return answer;
}

// Loads the record, checks that it belongs to the project, finds its chat and only then looks at
// which action was asked for.
Task<Result<bj::value>> act_on_worktree(LocalHistoryHandle service, const core::ProjectRef& project,
                                        const std::string& action, const bj::object& args) {
  const std::optional<std::string> id = text_of(args, "worktreeId");
  if (!id) co_return std::unexpected(CoreError::invalid(kChooseWorktreeText));
  auto record = load_worktree_record(service->root, *id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // A record without a parent id compares unequal as well, so it is refused too.
  if (text_of(*record, "parentProjectId") != project.id) {
    // Both ways end in a refusal; this look only lets a more exact error about the project's own
    // folder win.
    auto checkout = load_managed_checkout(service->root, project);
    if (!checkout) co_return std::unexpected(std::move(checkout.error()));
    co_return std::unexpected(CoreError::invalid(kWorktreeOfAnotherProjectText));
  }
  auto core = service->core_cell->application_core();
  if (!core) co_return std::unexpected(std::move(core.error()));
  std::optional<core::Chat> chat = core::chat_for_managed_worktree(**core, *id);
  // Released because the steps below may wait long and fetch the core themselves when they need
  // it.
  core->reset();
  // Only opening makes a missing chat, as after a creation that stopped between record and chat;
  // review and archive go on without one.
  if (!chat && action == "worktree-open") {
    auto again = service->core_cell->application_core();
    if (!again) co_return std::unexpected(std::move(again.error()));
    auto made = co_await core::create_worktree_chat(
        *again, project.id, text_of(*record, "path").value_or(""),
        text_of(*record, "name").value_or(kDefaultWorktreeName), managed_worktree(*id, project.id, *record),
        text_of(args, "_sourceChatId"));
    if (!made) co_return std::unexpected(std::move(made.error()));
    (*record)["chatId"] = made->at("id");
    if (auto saved = save_worktree_record(service->root, *record); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
    // Moves the JSON away, so it has to come after the id was taken from it.
    auto read = core::chat_from_value(bj::value(std::move(*made)));
    if (!read) co_return std::unexpected(CoreError::storage(read.error().message));
    chat = std::move(*read);
  }
  // Dereferencing the chat holds because the block above filled it for this action or returned.
  if (action == "worktree-open") co_return co_await open_worktree(*service, std::move(*record), *chat);
  if (action == "worktree-review") co_return co_await review_worktree(*service, std::move(*record), chat);
  if (action == "worktree-archive") {
    co_return co_await archive_worktree(std::move(service), project, std::move(*record), chat);
  }
  // Reached last, so an unknown action without a worktree id is answered with the request to
  // choose a worktree.
  co_return std::unexpected(CoreError::invalid(kUnknownWorktreeActionText));
}

}  // namespace

// Project and args are taken by value and live in this coroutine's frame; the steps below hold
// references to them across their waits, so each has to be awaited here.
Task<Result<bj::value>> handle_managed_worktree_action(LocalHistoryHandle service, core::ProjectRef project,
                                                       bj::object args) {
  if (services::is_app_locked(*service->app_lock)) co_return std::unexpected(CoreError::locked());
  // Held until the action ends, its blocking jobs and the archive's checkpoint included.
  common::async::Permit held = co_await service->worktree_lock.acquire();
  const std::string action = text_of(args, "action").value_or("worktrees");
  if (action == "worktrees") co_return co_await list_worktrees(*service, project);
  if (action == "worktree-create") co_return co_await create_worktree(std::move(service), project, args);
  co_return co_await act_on_worktree(std::move(service), project, action, args);
}

}  // namespace brackmoor::engine::local_history_unit
