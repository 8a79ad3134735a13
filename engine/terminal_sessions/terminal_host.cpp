/*
 * Answers the terminal methods by turning JSON arguments into calls on the shared session
 * registry, and the registry's results into JSON or a CoreError. A call enters through a step in
 * the method table, which hands it to the function doing the work; write, resize and stop first
 * resolve the session id to its owner, since the registry takes both. Stops and closes run on the
 * blocking pool, while lists, writes and resizes call the registry directly. A separate guarded
 * map ties session ids to chat ids, and stopping a chat reads it to learn which sessions to stop.
 */
#include "engine/terminal_sessions/terminal_host.h"

#include "common/async/offload.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>

#include <array>
#include <utility>

namespace brackmoor::engine::terminal_sessions_unit {

namespace bj = boost::json;
using common::CoreError;

namespace {

constexpr const char* kWorkerStoppedText = "Native session worker stopped.";
constexpr const char* kWholeNumbersText = "Terminal dimensions must be whole numbers.";

// The owner of the session "id" names (any letter case), or the refusal.
Result<std::pair<std::string, files::SessionOwner>> resolve_session(TerminalSessionHost& host, const bj::object& args) {
  // The lowered id is also the one handed back, so callers must pass that form on to the registry
  // rather than read "id" from the arguments again.
  std::string id = common::text::ascii_lowered(common::json::text_member(args, "id"));
  auto owner = files::native_session_owner(*host.parts().registry, id);
  if (!owner) return std::unexpected(CoreError::invalid("Native terminal session not found."));
  return std::pair{std::move(id), std::move(*owner)};
}

// A project's sessions; with "authOnly": true the sign-in sessions, so that
// a window opened again can find and stop one.
Task<Result<bj::value>> list_sessions(TerminalSessionHost& host, const bj::object& args,
                                      const core::HostActionContext& context) {
  const bj::value* auth_only = args.if_contains("authOnly");
  files::SessionOwner owner{files::SessionOwner::Kind::AuthOnly, files::kAuthOnlyProjectId};
  // Only a JSON true selects the sign-in sessions. An absent member, false, the text "true" or the
  // number 1 takes the project branch, which is refused when the context has no project; the
  // sign-in list needs none.
  if (!(auth_only && auth_only->is_bool() && auth_only->get_bool())) {
    if (!context.project) co_return std::unexpected(CoreError::invalid(core::kChooseProjectFirstText));
    owner = files::SessionOwner{files::SessionOwner::Kind::Project, context.project->id};
  }
  auto listed = files::list_native_sessions(*host.parts().registry, owner);
  if (!listed) co_return std::unexpected(terminal_failure(listed.error()));
  bj::array sessions;
  sessions.reserve(listed->size());
  for (const files::SessionMetadata& session : *listed)
    sessions.emplace_back(files::serialize_session_metadata(session));
  co_return bj::value(std::move(sessions));
}

Task<Result<bj::value>> write_session(TerminalSessionHost& host, const bj::object& args) {
  auto session = resolve_session(host, args);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const bj::value* data = args.if_contains("data");
  // Only the JSON type is checked, so an empty string goes on to the registry, while null or a
  // number is refused.
  if (!data || !data->is_string()) co_return std::unexpected(CoreError::invalid("Terminal input must be text."));
  auto written = files::write_native_session(*host.parts().registry, session->second, session->first,
                                             std::string(data->get_string()));
  if (!written) co_return std::unexpected(terminal_failure(written.error()));
  co_return bj::value(bj::object{{"written", true}});
}

Task<Result<bj::value>> resize_session(TerminalSessionHost& host, const bj::object& args) {
  auto session = resolve_session(host, args);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto columns = parse_terminal_dimension(args, "cols");
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  auto rows = parse_terminal_dimension(args, "rows");
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // The parser lets an absent or null dimension through as an empty optional, but a resize needs
  // both. {"cols": 80} gives columns 80 and rows empty, and is refused here; without this check
  // the double dereference below would read an empty optional.
  if (!*columns || !*rows) co_return std::unexpected(CoreError::invalid(kWholeNumbersText));
  auto resized =
      files::resize_native_session(*host.parts().registry, session->second, session->first, **columns, **rows);
  if (!resized) co_return std::unexpected(terminal_failure(resized.error()));
  // The reply carries the registry's own answer, not a fixed true, so a call can succeed and still
  // report something other than true.
  co_return bj::value(bj::object{{"resized", *resized}});
}

Task<Result<bj::value>> stop_session(TerminalSessionHost& host, const bj::object& args) {
  auto session = resolve_session(host, args);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The work runs on a pool thread, so it captures copies of the registry pointer, id and owner
  // and refers to none of this coroutine's locals.
  auto stop = [registry = host.parts().registry, id = session->first, owner = session->second] {
    return files::stop_native_session(*registry, owner, id);
  };
  auto stopping = common::async::offload_unless_lost(*host.parts().pool, std::move(stop));
  auto stopped = co_await std::move(stopping);
  // The result has two layers. An empty outer one means the worker delivered nothing and gets the
  // fixed text; an inner error is the registry's own and keeps its message. Both must be ruled out
  // before the metadata is read through two dereferences.
  if (!stopped) co_return std::unexpected(CoreError::service(kWorkerStoppedText));
  if (!*stopped) co_return std::unexpected(terminal_failure(stopped->error()));
  co_return bj::value(files::serialize_session_metadata(**stopped));
}

// Takes the project from the arguments, unlike the list, which takes it from the context. A
// missing or non-text "projectId" gives false instead of an error.
bool project_has_live_session(TerminalSessionHost& host, const bj::object& args) {
  const bj::value* project = args.if_contains("projectId");
  if (!project || !project->is_string()) return false;
  return files::owner_has_live_session(*host.parts().registry, files::SessionOwner{files::SessionOwner::Kind::Project,
                                                                                   std::string(project->get_string())});
}

// The steps of the table: each takes the call as it comes.
Task<Result<bj::value>> start_step(std::shared_ptr<TerminalSessionHost> host, bj::object args,
                                   core::HostActionContext context) {
  co_return co_await start_native_terminal(std::move(host), std::move(args), std::move(context));
}

Task<Result<bj::value>> list_step(std::shared_ptr<TerminalSessionHost> host, bj::object args,
                                  core::HostActionContext context) {
  // The inner coroutine takes its arguments by reference. They stay valid because this step owns
  // them by value in its own frame and awaits the inner task to its end; returning that task
  // without awaiting it would leave the references dangling. The write, resize and stop steps
  // depend on the same rule.
  co_return co_await list_sessions(*host, args, context);
}

Task<Result<bj::value>> write_step(std::shared_ptr<TerminalSessionHost> host, bj::object args,
                                   core::HostActionContext) {
  co_return co_await write_session(*host, args);
}

Task<Result<bj::value>> resize_step(std::shared_ptr<TerminalSessionHost> host, bj::object args,
                                    core::HostActionContext) {
  co_return co_await resize_session(*host, args);
}

Task<Result<bj::value>> stop_step(std::shared_ptr<TerminalSessionHost> host, bj::object args, core::HostActionContext) {
  co_return co_await stop_session(*host, args);
}

Task<Result<bj::value>> running_step(std::shared_ptr<TerminalSessionHost> host, bj::object args,
                                     core::HostActionContext) {
  co_return bj::value(project_has_live_session(*host, args));
}

// Ignores its arguments and replies true once the stop has run; only a lost worker makes it fail.
Task<Result<bj::value>> cancel_all_step(std::shared_ptr<TerminalSessionHost> host, bj::object,
                                        core::HostActionContext) {
  auto stopped = co_await stop_all_terminal_sessions(std::move(host));
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  co_return bj::value(true);
}

constexpr core::RequestGates kHeld{};
// The dispatcher lets a start through while locked, so that the host's own
// lock refusal answers it before any program starts.
constexpr core::RequestGates kStartGates{.lock = core::LockGate::Served};
// Given to the list alone, the one public method here that only reads.
constexpr core::RequestGates kStatus{.update = core::UpdateGate::Status};
constexpr core::HostMethodReach kInternal = core::HostMethodReach::Internal;

// The array size is written out, so it must change with the rows: an eighth row would not compile,
// and a removed one would leave a default row at the end. Rows that set no reach keep the default
// of UnitMethod.
constexpr std::array<UnitMethod<TerminalStep>, 7> kTerminalMethods{{
    {.name = "native-start", .handler = start_step, .gates = kStartGates},
    {.name = "native-list", .handler = list_step, .gates = kStatus},
    {.name = "native-write", .handler = write_step, .gates = kHeld},
    {.name = "native-resize", .handler = resize_step, .gates = kHeld},
    {.name = "native-stop", .handler = stop_step, .gates = kHeld},
    {.name = "core:native-running", .handler = running_step, .gates = kHeld, .reach = kInternal},
    {.name = "core:native-cancel-all", .handler = cancel_all_step, .gates = kHeld, .reach = kInternal},
}};

}  // namespace

// The span refers to a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const UnitMethod<TerminalStep>> terminal_session_methods() { return kTerminalMethods; }

// The text is copied out while the guard is still held, so no reference into the map outlives the
// lock.
std::optional<std::string> TerminalSessionHost::chat_of_session(const std::string& session_id) {
  const auto chats = session_chats_.lock();
  const auto found = chats->find(session_id);
  if (found == chats->end()) return std::nullopt;
  return found->second;
}

// An existing entry is left untouched: adding "s1" for chat "b" when it already belongs to "a"
// returns false and keeps "a". The test and the insertion happen under one lock, so two callers
// cannot both win the same id.
bool TerminalSessionHost::add_session_chat(const std::string& session_id, std::string chat_id) {
  return session_chats_.lock()->emplace(session_id, std::move(chat_id)).second;
}

// An id that is not in the map is no error; nothing is erased.
void TerminalSessionHost::remove_session_chat(const std::string& session_id) {
  session_chats_.lock()->erase(session_id);
}

// The map is keyed by session, so finding a chat's sessions scans every entry. The ids are
// returned as copies, which lets a caller await between them without holding the lock.
std::vector<std::string> TerminalSessionHost::sessions_of_chat(const std::string& chat_id) {
  const auto chats = session_chats_.lock();
  std::vector<std::string> sessions;
  for (const auto& [session, chat] : *chats) {
    if (chat == chat_id) sessions.push_back(session);
  }
  return sessions;
}

CoreError terminal_failure(const files::FileError& failure) {
  if (failure.kind == files::FileErrorKind::Cancelled) return CoreError::cancelled(failure.message);
  return CoreError::service(failure.message);
}

// Sets no range, so zero and negative whole numbers are returned as they are. A number written as
// 80.0 is a double in Boost.JSON and is refused.
Result<std::optional<std::int64_t>> parse_terminal_dimension(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  if (!value || value->is_null()) return std::optional<std::int64_t>();
  if (value->is_int64()) return std::optional<std::int64_t>(value->get_int64());
  // Boost.JSON holds some whole numbers as unsigned. 9223372036854775807 still fits and is
  // converted, while 9223372036854775808 would overflow the cast and falls through to the refusal.
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return std::optional<std::int64_t>(static_cast<std::int64_t>(value->get_uint64()));
  }
  return std::unexpected(CoreError::invalid(kWholeNumbersText));
}

Task<void> stop_chat_terminal_sessions(std::shared_ptr<TerminalSessionHost> host, std::string chat_id) {
  // The ids are a snapshot taken before the first stop, so a session added to the chat while the
  // loop waits is not among them. The sessions are stopped one after another, and this function
  // leaves the map's entries in place.
  for (const std::string& id : host->sessions_of_chat(chat_id)) {
    auto owner = files::native_session_owner(*host->parts().registry, id);
    // The registry may no longer know a session that the map still lists; it is skipped and the
    // rest are still stopped.
    if (!owner) continue;
    auto stop = [registry = host->parts().registry, id, owner = *owner] {
      return files::stop_native_session(*registry, owner, id).has_value();
    };
    auto stopping = common::async::offload_unless_lost(*host->parts().pool, std::move(stop));
    // The outcome is dropped on purpose of the void result: neither a failed stop nor a lost
    // worker ends the loop early.
    co_await std::move(stopping);
  }
}

Task<common::Status> stop_all_terminal_sessions(std::shared_ptr<TerminalSessionHost> host) {
  // The registry call's result is not used, so the lambda returns true just to give the offload a
  // value; an empty result below then means that the worker did not deliver.
  auto stop = [registry = host->parts().registry] {
    files::stop_all_native_sessions(*registry);
    return true;
  };
  auto stopping = common::async::offload_unless_lost(*host->parts().pool, std::move(stop));
  if (!co_await std::move(stopping)) co_return std::unexpected(CoreError::service(kWorkerStoppedText));
  co_return common::Status{};
}

Task<void> close_terminal_sessions_on_shutdown(std::shared_ptr<TerminalSessionHost> host) {
  auto close = [registry = host->parts().registry] { return files::close_native_sessions(*registry); };
  auto closing = common::async::offload_unless_lost(*host->parts().pool, std::move(close));
  // Waits for the close but reports nothing, so unlike the stop of all sessions a lost worker goes
  // unnoticed by the caller.
  co_await std::move(closing);
}

}  // namespace brackmoor::engine::terminal_sessions_unit
