/*
 * Answers the remote server's requests from the application core, the pet source and the request
 * journal. Reads open the core through the executor's access and turn core entries into remote
 * types, with paging by offset and long message content cut. Writes check the actor and resolve
 * the chosen model before they go through `journalled`, which sends the operation under the
 * caller's request id, and the journal's JSON reply is then read back into a typed result. The
 * object keeps no state of a request between calls: its members are set once by the constructor,
 * and a page's position travels in the cursor. Failures reach the caller as a `BackendErrorKind`.
 */
#include "engine/remote_access/remote_access_backend.h"

#include "app-core/core/readers.h"
#include "app-core/core/remote_views.h"
#include "app-core/core/usage_ledger_host.h"
#include "app-core/records/named_settings.h"
#include "app-core/records/selection.h"
#include "common/text/text.h"
#include "remote/wire/page_query.h"
#include "remote/wire/readers.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

namespace brackmoor::engine::remote_access_unit {

namespace bj = boost::json;
using remote::BackendErrorKind;
using remote::BackendResult;

namespace {

// The comparison subtracts from the maximum instead of adding first, so the test itself cannot
// wrap. With a = 2^64 - 10 and b = 20 the bound is 2^64 - 21, a lies above it and the result is
// 2^64 - 1. A wrapped sum would be 10, and a page near the top of the range would seem to end
// before it began.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A whole number of 0 to 2^64 - 1 held by the member, else 0.
std::uint64_t token_total(const bj::object& item, std::string_view kind) {
  const bj::value* usage = item.if_contains(kind);
  // Both levels may be missing or of another type: a `kind` that is absent or not an object leaves
  // `total` null and counts as 0.
  const bj::value* total = usage && usage->is_object() ? usage->get_object().if_contains("totalTokens") : nullptr;
  if (!total) return 0;
  // Boost.JSON keeps integers in two kinds, and its parser picks the signed one for values that
  // fit it, so both are tried: 1200 parsed from text is found by the second test, 2^63 by the
  // first. Negative numbers, doubles and strings fall through to 0.
  if (total->is_uint64()) return total->get_uint64();
  if (total->is_int64() && total->get_int64() >= 0) return static_cast<std::uint64_t>(total->get_int64());
  return 0;
}

// Takes the entry by value so its strings can be moved out. The revision stays empty, as no
// revision is taken from the entry.
remote::ProjectSummary project_summary(core::RemoteProjectEntry entry) {
  return remote::ProjectSummary{.id = std::move(entry.id), .name = std::move(entry.name), .revision = std::nullopt};
}

// Into its place in the page, the content cut to the API's byte limit.
void put_remote_message(std::vector<remote::RemoteMessage>& page, core::RemoteMessageEntry& entry) {
  // Filled in place through a reference into the vector, which holds only until the page grows
  // again. The entry's strings are moved out, so the caller must not read them afterwards.
  remote::RemoteMessage& message = page.emplace_back();
  message.id = std::move(entry.id);
  message.role = entry.assistant ? remote::MessageRole::Assistant : remote::MessageRole::User;
  message.content = std::move(entry.content);
  // The size counts bytes, not characters. Content exactly at the limit stays whole; only longer
  // text goes through `clip_bytes`.
  if (message.content.size() > kRemoteContentBytes) {
    message.content = clip_bytes(std::move(message.content), kRemoteContentBytes);
  }
}

// The model a remote selection names, as the workspace stores a choice.
std::expected<std::optional<core::Selection>, BackendErrorKind> resolve_remote_selection(
    const RemoteCoreAccess& access, const std::optional<remote::ModelSelection>& selection) {
  // No selection is a success holding an empty optional, not an error, and the core is not opened
  // for it. Callers therefore test twice: the expected for a failure, then the optional for a
  // choice.
  if (!selection) return std::optional<core::Selection>();
  auto core = access.open();
  if (!core) return std::unexpected(core.error());
  auto resolved = core::resolve_remote_model(**core, selection->reference, selection->effort);
  // Whatever the reason the reference or effort did not resolve, the caller sees
  // `InvalidSelection`; a core that could not be opened keeps its own error kind above.
  if (!resolved) return std::unexpected(BackendErrorKind::InvalidSelection);
  return core::Selection{.provider_id = std::move(resolved->provider_id),
                         .model_id = std::move(resolved->model_id),
                         .effort = std::move(resolved->effort)};
}

// Two kinds of failure meet here: an error of the execution passes through unchanged, while a
// reply that does not read as a receipt becomes `BackendUnavailable`.
std::expected<remote::MutationReceipt, BackendErrorKind> read_receipt(const ReceiptResult& executed) {
  if (!executed) return std::unexpected(executed.error());
  auto receipt = remote::wire::read_mutation_receipt(*executed);
  if (!receipt) return std::unexpected(BackendErrorKind::BackendUnavailable);
  return std::move(*receipt);
}

// {"chat": summary}, or [summary].
std::expected<remote::ChatSummary, BackendErrorKind> read_created(const ReceiptResult& executed) {
  if (!executed) return std::unexpected(executed.error());
  // Points into `executed`, which outlives it, so nothing is copied before the summary is read. It
  // stays null for an object without "chat", for an array of no or several elements and for a
  // plain value, and null is answered as `BackendUnavailable`.
  const bj::value* chat = nullptr;
  if (const bj::object* object = executed->if_object()) chat = object->if_contains("chat");
  if (const bj::array* array = executed->if_array(); array && array->size() == 1) chat = &array->front();
  if (!chat) return std::unexpected(BackendErrorKind::BackendUnavailable);
  auto summary = remote::wire::read_chat_summary(*chat);
  if (!summary) return std::unexpected(BackendErrorKind::BackendUnavailable);
  return std::move(*summary);
}

// What every write of a chat checks first: the request is still wanted,
// names its request id, and its chat is one the caller may see.
std::optional<BackendErrorKind> chat_write_refusal(const RemoteCoreAccess& access, const remote::RemoteActor& actor,
                                                   std::string_view chat_id,
                                                   const common::async::CancellationToken& cancel) {
  // Must come before `journalled`, which dereferences the request id without a test of its own.
  // The cancellation is read at this point only; the token is not handed on to the journal.
  if (cancel.is_cancelled() || !actor.request_id) return BackendErrorKind::BackendUnavailable;
  // Only the lookup's outcome matters here. Its error is returned as it is, and the summary it
  // found is dropped.
  if (auto seen = lookup_remote_chat(access, actor.principal, chat_id); !seen) return seen.error();
  return std::nullopt;
}

// A mutation through the journal, by the actor's request id.
Task<ReceiptResult> journalled(std::shared_ptr<RemoteExecutor> executor, remote::RemoteActor actor,
                               std::string operation, bj::object arguments) {
  // The actor must carry a request id: `chat_write_refusal` or `create_chat` has made sure of it.
  // Only the principal is moved out, so the id is still readable beside it. The parameters are
  // taken by value so that they live in the coroutine's frame while it is suspended.
  RemoteCaller caller{.principal = std::move(actor.principal), .request_id = *actor.request_id};
  co_return co_await execute_remote_request(std::move(executor), std::move(caller), std::move(operation),
                                            std::move(arguments));
}

// A chat's mutation through the journal, its receipt read back.
Task<BackendResult<remote::MutationReceipt>> journalled_chat_write(std::shared_ptr<RemoteExecutor> executor,
                                                                   remote::RemoteActor actor, std::string operation,
                                                                   bj::object arguments) {
  const ReceiptResult executed =
      co_await journalled(std::move(executor), std::move(actor), std::move(operation), std::move(arguments));
  co_return read_receipt(executed);
}

// The sort key of the pet's bubbles, lowest first: chats waiting for approval, then running ones,
// then every other status together.
int bubble_rank(remote::ChatStatus status) {
  if (status == remote::ChatStatus::WaitingForApproval) return 0;
  if (status == remote::ChatStatus::Running) return 1;
  return 2;
}

}  // namespace

// Tells a missing cursor from a bad one: none means offset 0, the first page, while text that
// `read_cursor` refuses gives an empty optional, which both paging methods answer as `NotFound`.
std::optional<std::uint64_t> read_page_offset(const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  return remote::wire::read_cursor(*cursor);
}

// Writes the time in UTC with a fraction of 0, 3, 6 or 9 digits, the shortest of these that loses
// nothing. A whole second gives "2001-02-03T04:05:06+00:00", and 250 milliseconds more gives
// "2001-02-03T04:05:06.250+00:00".
std::string remote_refreshed_at(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  // Rounds down rather than toward zero, so the remainder is never negative, even before 1970:
  // half a second before the epoch becomes second -1 and 500000000 nanoseconds.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string out(text, length);
  if (nanos != 0) {
    char fraction[16];
    // Padded with zeros to nine digits, so that cutting the text from the right keeps the value:
    // 5000000 nanoseconds print as "005000000", whose first three digits give ".005". Without the
    // padding the cut would give ".500".
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
    std::size_t digits = 9;
    // The coarser unit is tested first, because a multiple of 1000000 is also a multiple of 1000
    // and would otherwise get six digits.
    if (nanos % 1'000'000 == 0) {
      digits = 3;
    } else if (nanos % 1'000 == 0) {
      digits = 6;
    }
    out += '.';
    out.append(fraction, digits);
  }
  // The offset is fixed because `gmtime_r` splits the time as UTC, whatever the machine's time
  // zone.
  out += "+00:00";
  return out;
}

// `executor` must not be null, as the methods dereference it without a test. `pets` may be null:
// the pet methods then answer as if no pet were shown.
RemoteAccessBackend::RemoteAccessBackend(std::string app_version, RemoteUiAssets assets,
                                         std::shared_ptr<RemoteExecutor> executor,
                                         std::shared_ptr<pets_unit::RemotePetSource> pets)
    : app_version_(std::move(app_version)),
      assets_(std::move(assets)),
      executor_(std::move(executor)),
      pets_(std::move(pets)) {}

bool RemoteAccessBackend::is_privacy_locked() { return executor_->access.locked(); }

// Has no failure to report: the default palette stands unless the core cell, the core, the
// "appearance" setting and a palette named in it are all there. The core is taken from the cell
// directly rather than through `access.open()`.
bj::value RemoteAccessBackend::get_status() {
  bj::value palette = bj::value(kDefaultRemotePalette);
  if (executor_->access.core_cell) {
    if (auto core = executor_->access.core_cell->application_core()) {
      if (auto appearance = core::setting_copy(**core, "appearance")) {
        if (auto named = core::appearance_palette(*appearance)) palette = std::move(*named);
      }
    }
  }
  return bj::object{{"app_version", app_version_}, {"palette", std::move(palette)}};
}

std::optional<remote::UiAsset> RemoteAccessBackend::get_ui_asset(std::string_view path) {
  return assets_.lookup(path);
}

// The principal's project ids go into the core's query, so the list is narrowed there and not
// filtered again here.
auto RemoteAccessBackend::list_projects(remote::RemoteActor actor, common::async::CancellationToken)
    -> Task<BackendResult<std::vector<remote::ProjectSummary>>> {
  auto core = executor_->access.open();
  if (!core) co_return std::unexpected(core.error());
  std::vector<remote::ProjectSummary> projects;
  for (auto& entry : core::remote_allowed_projects(**core, actor.principal.project_ids)) {
    projects.push_back(project_summary(std::move(entry)));
  }
  co_return projects;
}

auto RemoteAccessBackend::list_models(remote::RemoteActor actor, std::optional<std::string> project_id,
                                      common::async::CancellationToken)
    -> Task<BackendResult<std::vector<remote::ModelRecord>>> {
  // The project id serves only this check. The models listed afterwards do not depend on it, and
  // without a project the check is skipped.
  if (project_id && !actor.principal.sees_project(*project_id)) co_return std::unexpected(BackendErrorKind::NotFound);
  auto core = executor_->access.open();
  if (!core) co_return std::unexpected(core.error());
  std::vector<remote::ModelRecord> models;
  for (auto& entry : core::remote_model_list(**core)) {
    models.push_back(remote::ModelRecord{.reference = std::move(entry.reference),
                                         .display_name = std::move(entry.display_name),
                                         .allowed_efforts = std::move(entry.allowed_efforts)});
  }
  co_return models;
}

auto RemoteAccessBackend::list_project_chats(remote::RemoteActor actor, std::string project_id,
                                             std::optional<std::string> cursor, std::uint64_t limit,
                                             common::async::CancellationToken) -> Task<BackendResult<remote::ChatPage>> {
  // Checked before the core is opened, so a project the principal does not see is `NotFound`
  // whatever state the core is in.
  if (!actor.principal.sees_project(project_id)) co_return std::unexpected(BackendErrorKind::NotFound);
  auto core = executor_->access.open();
  if (!core) co_return std::unexpected(core.error());
  std::vector<core::RemoteChatSummary> chats = core::remote_chat_list(**core, project_id);
  const std::optional<std::uint64_t> offset = read_page_offset(cursor);
  if (!offset) co_return std::unexpected(BackendErrorKind::NotFound);
  // The whole list is read and the page is cut from it, so a cursor is a position in the list, not
  // a chat's id. Of 45 chats with a limit of 20, offset 20 gives positions 20 to 39 and the cursor
  // "40"; offset 40 gives the last 5 and no cursor.
  const std::uint64_t total = chats.size();
  // An offset past the end is no error: with 45 chats, offset 80 makes start and end both 45,
  // which gives an empty page without a cursor.
  const std::uint64_t start = std::min(*offset, total);
  const std::uint64_t end = std::min(saturating_add(*offset, limit), total);
  remote::ChatPage page;
  // Only the chats of this page are turned into live summaries. Their entries are moved from,
  // which is why the total was taken before.
  for (std::uint64_t at = start; at < end; ++at) page.items.push_back(live_chat_summary(**core, std::move(chats[at])));
  if (end < total) page.next_cursor = std::to_string(end);
  co_return page;
}

auto RemoteAccessBackend::lookup_chat_project(remote::RemoteActor actor, std::string chat_id,
                                              common::async::CancellationToken)
    -> Task<BackendResult<std::optional<std::string>>> {
  auto summary = lookup_remote_chat(executor_->access, actor.principal, chat_id);
  if (!summary) {
    // A chat that is not found is a successful answer with no project; other errors, such as a
    // core that does not open, remain errors.
    if (summary.error() == BackendErrorKind::NotFound) co_return std::optional<std::string>();
    co_return std::unexpected(summary.error());
  }
  co_return std::move(summary->project_id);
}

auto RemoteAccessBackend::read_chat_detail(remote::RemoteActor actor, std::string chat_id,
                                           std::optional<std::string> cursor, std::uint64_t limit,
                                           common::async::CancellationToken) -> Task<BackendResult<remote::ChatDetail>> {
  // Serves both as the check that the principal may see the chat and as the source of the page's
  // chat summary, so it comes before any message is read.
  auto summary = lookup_remote_chat(executor_->access, actor.principal, chat_id);
  if (!summary) co_return std::unexpected(summary.error());
  const std::optional<std::uint64_t> offset = read_page_offset(cursor);
  if (!offset) co_return std::unexpected(BackendErrorKind::NotFound);
  auto core = executor_->access.open();
  if (!core) co_return std::unexpected(core.error());
  auto page = core::remote_chat_messages(**core, chat_id, *offset, limit);
  // Gone between the two reads: as a chat never known.
  if (!page) co_return std::unexpected(BackendErrorKind::NotFound);
  remote::ChatDetail detail;
  detail.chat = std::move(*summary);
  detail.messages.reserve(page->messages.size());
  // Newest first as read; the page runs from older to newer.
  for (auto entry = page->messages.rbegin(); entry != page->messages.rend(); ++entry) {
    put_remote_message(detail.messages, *entry);
  }
  // The offset counts from the newest message, so following the cursor leads to older ones. With
  // 45 messages and a limit of 20 the cursors are "20" and "40"; from offset 40 the next would be
  // 60, which is not below 45, so the paging ends.
  const std::uint64_t next = saturating_add(*offset, limit);
  if (next < page->total) detail.next_cursor = std::to_string(next);
  co_return detail;
}

auto RemoteAccessBackend::create_chat(remote::RemoteActor actor, std::string project_id,
                                      std::optional<std::string> title,
                                      std::optional<remote::ModelSelection> selection,
                                      common::async::CancellationToken cancel) -> Task<BackendResult<remote::ChatSummary>> {
  // The same first test as in `chat_write_refusal`, repeated because there is no chat to look up
  // yet. It guards the request id that `journalled` dereferences.
  if (cancel.is_cancelled() || !actor.request_id) co_return std::unexpected(BackendErrorKind::BackendUnavailable);
  if (!actor.principal.sees_project(project_id)) co_return std::unexpected(BackendErrorKind::NotFound);
  // Resolved before anything reaches the journal, so a model that cannot be resolved is refused
  // without a journalled request.
  auto resolved = resolve_remote_selection(executor_->access, selection);
  if (!resolved) co_return std::unexpected(resolved.error());
  bj::object arguments{{"projectId", project_id}, {"activate", false}};
  // Title and selection are added only when given, so an absent member stands for no choice.
  // `send_message` differs: it writes an explicit null.
  if (title) arguments["title"] = *title;
  // The first dereference reaches the optional inside the expected, the second the selection
  // itself.
  if (*resolved) arguments["selection"] = core::serialize_selection(**resolved);
  std::string operation = "create";
  const ReceiptResult executed =
      co_await journalled(executor_, std::move(actor), std::move(operation), std::move(arguments));
  co_return read_created(executed);
}

auto RemoteAccessBackend::send_message(remote::RemoteActor actor, std::string chat_id, std::string content,
                                       std::optional<remote::ModelSelection> selection,
                                       common::async::CancellationToken cancel)
    -> Task<BackendResult<remote::MutationReceipt>> {
  // The chat is checked before the model is resolved, so a caller who may not see the chat learns
  // nothing about whether the selection was valid.
  if (auto refused = chat_write_refusal(executor_->access, actor, chat_id, cancel)) co_return std::unexpected(*refused);
  auto resolved = resolve_remote_selection(executor_->access, selection);
  if (!resolved) co_return std::unexpected(resolved.error());
  // "selection" is present in every send, null when the caller chose no model.
  bj::object arguments{{"chatId", chat_id},
                       {"prompt", content},
                       {"selection", *resolved ? core::serialize_selection(**resolved) : bj::value(nullptr)}};
  std::string operation = "send";
  co_return co_await journalled_chat_write(executor_, std::move(actor), std::move(operation), std::move(arguments));
}

auto RemoteAccessBackend::steer_chat(remote::RemoteActor actor, std::string chat_id, std::string content,
                                     common::async::CancellationToken cancel)
    -> Task<BackendResult<remote::MutationReceipt>> {
  if (auto refused = chat_write_refusal(executor_->access, actor, chat_id, cancel)) co_return std::unexpected(*refused);
  // Carries no selection: unlike a send, steering a chat offers the caller no choice of model.
  bj::object arguments{{"chatId", chat_id}, {"prompt", content}};
  std::string operation = "steer";
  co_return co_await journalled_chat_write(executor_, std::move(actor), std::move(operation), std::move(arguments));
}

auto RemoteAccessBackend::stop_chat(remote::RemoteActor actor, std::string chat_id,
                                    common::async::CancellationToken cancel)
    -> Task<BackendResult<remote::MutationReceipt>> {
  // Stopping is a write like the others: it needs a request id and a visible chat, and it goes
  // through the journal.
  if (auto refused = chat_write_refusal(executor_->access, actor, chat_id, cancel)) co_return std::unexpected(*refused);
  bj::object arguments{{"chatId", chat_id}};
  std::string operation = "stop";
  co_return co_await journalled_chat_write(executor_, std::move(actor), std::move(operation), std::move(arguments));
}

auto RemoteAccessBackend::read_usage(remote::RemoteActor actor, common::async::CancellationToken)
    -> Task<BackendResult<remote::UsageSummary>> {
  auto core = executor_->access.open();
  if (!core) co_return std::unexpected(core.error());
  // This list bounds the answer twice: the ledger is asked about these projects, and the items of
  // its report are matched against them again below.
  const std::vector<core::Project> projects = core::remote_project_list(**core, actor.principal.project_ids);
  auto report = (*core)->host->role<core::UsageLedgerHost>().project_usage_summaries(projects);
  if (!report) co_return std::unexpected(BackendErrorKind::BackendUnavailable);
  remote::UsageSummary usage;
  usage.refreshed_at = remote_refreshed_at(std::chrono::system_clock::now());
  const bj::value* items = report->is_object() ? report->get_object().if_contains("projects") : nullptr;
  // A report without a "projects" array is answered with an empty list and the time of reading,
  // not with an error.
  if (!items || !items->is_array()) co_return usage;
  for (const bj::value& value : items->get_array()) {
    const bj::object* item = value.if_object();
    const bj::value* id = item ? item->if_contains("projectId") : nullptr;
    // An item that is not an object or has no text id is skipped alone; the rest of the report
    // still counts.
    if (!id || !id->is_string()) continue;
    const std::string_view project_id = id->get_string();
    // Keeps an item about any other project out of the answer. A project the report leaves out is
    // simply absent, not listed with zeros.
    const bool asked = std::ranges::any_of(projects, [&](const core::Project& project) { return project.id == project_id; });
    if (!asked) continue;
    // The id is copied because `project_id` only views text inside the report. The costs stay
    // empty, which differs from a cost of zero.
    usage.projects.push_back(remote::ProjectUsage{.project_id = std::string(project_id),
                                                  .reported_tokens = token_total(*item, "reported"),
                                                  .estimated_tokens = token_total(*item, "estimated"),
                                                  .reported_cost_micros = std::nullopt,
                                                  .estimated_cost_micros = std::nullopt});
  }
  co_return usage;
}

auto RemoteAccessBackend::pet_view(remote::RemoteActor actor, common::async::CancellationToken)
    -> Task<BackendResult<remote::PetView>> {
  auto core = executor_->access.open();
  if (!core) co_return std::unexpected(core.error());
  // Without a pet shown, the view of no pet, with the chats' bubbles.
  remote::PetView view;
  // A failure of the pet source fails the whole view, bubbles included, whereas a missing source
  // or no current pet leaves the view's defaults and goes on to the bubbles.
  if (pets_) {
    Task<Result<std::optional<pets_unit::RemotePet>>> asking = pets_->current_pet(false);
    auto pet = co_await std::move(asking);
    if (!pet) co_return std::unexpected(BackendErrorKind::BackendUnavailable);
    if (*pet) {
      view.enabled = true;
      view.id = (*pet)->id;
      // The pet's id doubles as its sprite's revision, so the revision changes when the id does.
      view.sprite_revision = (*pet)->id;
      view.display_name = (*pet)->display_name;
      view.sprite_version_number = (*pet)->sprite_version_number;
      // The name's own bytes decide: an upper-case ".PNG" is not a PNG here.
      view.sprite = (*pet)->spritesheet_path.ends_with(".png") ? remote::SpriteFormat::Png : remote::SpriteFormat::Webp;
    }
  }
  // Without the scope to read chats the caller still gets the pet, with no bubbles.
  if (actor.principal.scopes.contains(remote::Scope::ChatsRead)) {
    for (auto& excerpt : core::remote_chat_excerpts(**core, actor.principal.project_ids)) {
      // The excerpt's status is passed through `live_chat_summary` first, so that the sort below
      // ranks each bubble by the status it returns.
      remote::ChatSummary live = live_chat_summary(
          **core, core::RemoteChatSummary{.id = std::move(excerpt.chat_id),
                                          .project_id = std::move(excerpt.project_id),
                                          .title = std::move(excerpt.chat_title),
                                          .status = excerpt.status,
                                          .revision = std::nullopt});
      view.bubbles.push_back(remote::PetBubble{.chat_id = std::move(live.id),
                                               .project_id = std::move(live.project_id),
                                               .chat_title = std::move(live.title),
                                               .status = live.status,
                                               .excerpt = std::move(excerpt.excerpt)});
    }
    // Sorted before the cut, so chats waiting for approval are the last to be dropped. Being
    // stable, the sort keeps the core's order within a rank: running A, idle B, waiting C, running
    // D becomes C, A, D, B.
    std::ranges::stable_sort(view.bubbles, {}, [](const remote::PetBubble& bubble) { return bubble_rank(bubble.status); });
    if (view.bubbles.size() > kPetBubbleCount) view.bubbles.resize(kPetBubbleCount);
  }
  co_return view;
}

auto RemoteAccessBackend::pet_sprite(remote::RemoteActor, common::async::CancellationToken)
    -> Task<BackendResult<std::optional<remote::PetSprite>>> {
  // The core itself is not used here. Opening it makes the sprite fail under the same conditions
  // as the other reads.
  auto core = executor_->access.open();
  if (!core) co_return std::unexpected(core.error());
  if (!pets_) co_return std::optional<remote::PetSprite>();
  // Asks with true, where `pet_view` asks with false, and is the one of the two that reads the
  // `sprite` bytes.
  Task<Result<std::optional<pets_unit::RemotePet>>> asking = pets_->current_pet(true);
  auto pet = co_await std::move(asking);
  if (!pet) co_return std::unexpected(BackendErrorKind::BackendUnavailable);
  if (!*pet) co_return std::optional<remote::PetSprite>();
  std::string bytes = std::move((*pet)->sprite);
  // The format follows from the leading bytes, not from the file's name as in `pet_view`. JPEG is
  // the answer for whatever matches neither test, empty bytes included.
  remote::SpriteFormat format = remote::SpriteFormat::Jpeg;
  // The escape ends after 89 because P is not a hexadecimal digit, so the prefix is four bytes
  // long: 0x89, P, N, G.
  if (bytes.starts_with("\x89PNG")) {
    format = remote::SpriteFormat::Png;
  } else if (bytes.starts_with("RIFF")) {
    format = remote::SpriteFormat::Webp;
  }
  co_return std::optional<remote::PetSprite>(remote::PetSprite{.format = format, .bytes = std::move(bytes)});
}

}  // namespace brackmoor::engine::remote_access_unit
