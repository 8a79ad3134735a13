/*
 * Answers the remote operations from a core's workspace, which it only reads, and from a list of
 * chats it creates in memory. Asynchronous calls first pass enter, which counts and may delay
 * them, then check the lock and fetch the core before they read. Single chats are found through
 * visible_chat, which applies the same rules of visibility for reading, looking up and the three
 * message operations. Those three only return a receipt and change nothing, so a later read shows
 * the chat as it was.
 */
#include "engine/remote_access_fixture/fixture_backend.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "app-core/records/named_settings.h"
#include "common/async/timeouts.h"
#include "common/text/ids.h"
#include "remote/wire/page_query.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace brackmoor::engine::remote_access::fixture {

namespace {

namespace bj = boost::json;
using remote::BackendErrorKind;
template <class T>
using Read = remote::BackendResult<T>;

// Indexed by the value of Operation, so names and enum must keep the same order.
constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "is_privacy_locked",  "get_status",          "get_ui_asset",     "list_projects", "list_models",
    "list_project_chats", "lookup_chat_project", "read_chat_detail", "create_chat",   "send_message",
    "steer_chat",         "stop_chat",           "read_usage",       "pet_view",      "pet_sprite"};

// Reported when there is no core, no appearance setting or no palette in it.
constexpr std::string_view kDefaultPalette = "brackmoor";
constexpr std::string_view kNewChatTitle = "New chat";

// Messages in other roles have no counterpart here; they are left out of a page and out of the
// counts that cursors rest on.
std::optional<remote::MessageRole> listed_role(std::string_view role) {
  if (role == "user") return remote::MessageRole::User;
  if (role == "assistant") return remote::MessageRole::Assistant;
  return std::nullopt;
}

/// The most of a message's content a page carries, in characters.
constexpr std::size_t kMessageCharacters = 48'000;

// Either flag alone hides a chat from listings and from lookup by id.
bool is_visible(const core::Chat& chat) { return !chat.internal_agent && !chat.internal_native; }

/// The first kMessageCharacters characters of UTF-8 text.
std::string first_characters(const std::string& text) {
  // No more bytes than the limit is no more characters either.
  if (text.size() <= kMessageCharacters) return text;
  // Counts the bytes that start a character, since UTF-8 continuation bytes have the form
  // 10xxxxxx. The cut falls at the start of the first character too many, so none is split: 48'001
  // characters of two bytes each are cut at byte 96'000. The counter rises only on a starting
  // byte, because && skips the right side otherwise.
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if ((byte & 0xC0) != 0x80 && characters++ == kMessageCharacters) return text.substr(0, at);
  }
  return text;
}

/// A chat's status is its last message's, its revision that message's id.
remote::ChatSummary chat_summary(const core::Chat& chat) {
  remote::ChatSummary summary{
      .id = chat.id, .project_id = chat.project_id, .title = chat.title, .status = {}, .revision = {}};
  const std::vector<core::Message>& messages = chat.messages.items();
  // A chat without messages keeps an empty revision and the status's zero value.
  if (messages.empty()) return summary;
  const core::Message& last = messages.back();
  summary.revision = last.id;
  // A message without a status is read as empty text and ends up Idle, as does any status not
  // named below.
  const std::string_view status = last.status ? std::string_view(*last.status) : std::string_view();
  summary.status = status == "completed" ? remote::ChatStatus::Finished
                   : status == "failed"  ? remote::ChatStatus::Failed
                   : status == "paused"  ? remote::ChatStatus::Cancelled
                                         : remote::ChatStatus::Idle;
  return summary;
}

// Only the page's messages are copied out: a chat's whole conversation can
// be long, and a page holds at most a hundred of it.
FixtureBackend::Chat chat_view(const core::Chat& chat, const std::optional<FixtureBackend::MessagePage>& page) {
  // Without a page only the summary is filled in, which spares lookups and receipts the walk over
  // the messages.
  FixtureBackend::Chat view;
  view.summary = chat_summary(chat);
  if (!page) return view;
  const auto& items = chat.messages.items();
  // Pages are counted from the newest message, so the total has to be known before the page's
  // place can be worked out.
  for (const core::Message& message : items) {
    if (listed_role(message.role)) ++view.total;
  }
  // Both values are clamped, so the unsigned subtractions below cannot wrap; a skip beyond the
  // total gives an empty page.
  const std::uint64_t skip = std::min(page->skip, view.total);
  const std::uint64_t take = std::min(page->take, view.total - skip);
  // Positions among the listed messages, oldest first, of the page's first and its end.
  const std::uint64_t first = view.total - skip - take;
  // With 10 listed messages, skip 3 and take 4, first is 3 and end is 7: positions 3 to 6 are
  // copied and the 3 newest are passed over.
  const std::uint64_t end = view.total - skip;
  // Uses the clamped number; a very large limit from the caller reserves no more than the chat
  // holds.
  view.messages.reserve(take);
  std::uint64_t position = 0;
  for (const core::Message& message : items) {
    const auto role = listed_role(message.role);
    if (!role) continue;
    if (position >= first && position < end) {
      view.messages.push_back(
          remote::RemoteMessage{.id = message.id, .role = *role, .content = first_characters(message.content)});
    }
    // Only listed messages move the position. The walk stops at the page's end, so the newer
    // messages after it are not visited.
    if (++position >= end) break;
  }
  return view;
}

/// The text a listing's cursor gives: 0 without one, none when unreadable.
std::optional<std::uint64_t> page_offset(const std::optional<std::string>& cursor) {
  // No cursor means the first page. An empty result is kept for a cursor that cannot be read,
  // which callers answer with NotFound.
  if (!cursor) return 0;
  return remote::wire::read_cursor(*cursor);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares by subtraction, as the sum itself could wrap. Cursors and limits come from requests,
  // and a wrapped sum would point back to an early page.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string_view operation_name(Operation operation) noexcept {
  // The value must be one of the enum's; it is not checked.
  return kOperationNames[static_cast<std::size_t>(operation)];
}

// An empty app_locked or a null core_cell is allowed: the first means never locked, the second
// that no core is available. `switches` is dereferenced on each call and must not be null.
FixtureBackend::FixtureBackend(std::shared_ptr<core::CoreHandleCell> core_cell, std::function<bool()> app_locked,
                               std::string version, std::shared_ptr<FixtureSwitches> switches)
    : core_cell_(std::move(core_cell)),
      app_locked_(std::move(app_locked)),
      version_(std::move(version)),
      switches_(std::move(switches)) {}

void FixtureBackend::count(Operation operation) { ++switches_->calls[static_cast<std::size_t>(operation)]; }

Task<void> FixtureBackend::enter(Operation operation) {
  // Counted before the waits, so a test sees the call arrive even if it hangs.
  count(operation);
  // Both waits end when the server drops the call.
  while (switches_->hang.load()) co_await common::async::sleep_for(std::chrono::hours(1));
  // Read once the hang is over; zero or less goes on without a wait.
  const std::int64_t hold = switches_->hold_ms.load();
  if (hold > 0) co_await common::async::sleep_for(std::chrono::milliseconds(hold));
}

namespace {

/// The core, or the refusal of an operation that reads the workspace.
Read<std::shared_ptr<core::AppCore>> workspace_core(const std::function<bool()>& app_locked,
                                                    const std::shared_ptr<core::CoreHandleCell>& cell) {
  // The lock comes first, so a locked app answers Forbidden whether or not there is a core.
  // Calling an empty std::function would throw, hence the check before the call.
  if (app_locked && app_locked()) return std::unexpected(BackendErrorKind::Forbidden);
  if (!cell) return std::unexpected(BackendErrorKind::BackendUnavailable);
  auto core = cell->application_core();
  // Whatever kept the core from being handed out, the caller sees only BackendUnavailable.
  if (!core) return std::unexpected(BackendErrorKind::BackendUnavailable);
  // The caller gets its own shared pointer, which keeps the core alive while it reads.
  return std::move(*core);
}

}  // namespace

bool FixtureBackend::is_privacy_locked() {
  count(Operation::IsPrivacyLocked);
  // Without a lock check the app counts as unlocked.
  return app_locked_ && app_locked_();
}

bj::value FixtureBackend::get_status() {
  // Neither the lock nor a missing core refuses this call: a client can learn the version and
  // palette in both cases.
  count(Operation::GetStatus);
  std::string version = version_;
  bj::value palette(kDefaultPalette);
  // Answered without a core too, with what is known.
  std::shared_ptr<core::AppCore> core;
  if (core_cell_) {
    if (auto held = core_cell_->application_core()) core = std::move(*held);
  }
  if (core) {
    // The version given at construction wins; the core's is used only when that one is empty.
    if (version.empty()) version = core->app_version;
    // The default palette is replaced only if the setting exists and names one.
    if (auto appearance = core::setting_copy(*core, "appearance")) {
      if (auto chosen = core::appearance_palette(*appearance)) palette = std::move(*chosen);
    }
  }
  return bj::object{{"app_version", std::move(version)}, {"palette", std::move(palette)}};
}

std::optional<remote::UiAsset> FixtureBackend::get_ui_asset(std::string_view) {
  count(Operation::GetUiAsset);
  // This backend carries no page, so each path is answered as absent.
  return std::nullopt;
}

auto FixtureBackend::list_projects(remote::RemoteActor actor, common::async::CancellationToken)
    -> Answer<std::vector<remote::ProjectSummary>> {
  co_await enter(Operation::ListProjects);
  auto core = workspace_core(app_locked_, core_cell_);
  if (!core) co_return std::unexpected(core.error());
  // The list is built inside the callback as values of its own, so nothing refers to the workspace
  // once the read is over.
  std::vector<remote::ProjectSummary> projects = read_workspace(**core, [&](const core::WorkspaceState& workspace) {
    std::vector<remote::ProjectSummary> open;
    for (const core::Project& project : workspace.projects) {
      // Projects the actor may not see are dropped silently rather than refused.
      if (actor.principal.sees_project(project.id))
        open.push_back({.id = project.id, .name = project.name, .revision = {}});
    }
    return open;
  });
  // The total is shared among the projects this actor sees: four give names of 1'048'576 bytes
  // each. The check for empty prevents a division by zero.
  if (switches_->huge.load() && !projects.empty()) {
    for (remote::ProjectSummary& project : projects) project.name.assign(kHugeListBytes / projects.size(), 'n');
  }
  co_return projects;
}

// Neither actor nor project matters: each caller gets the same models.
auto FixtureBackend::list_models(remote::RemoteActor, std::optional<std::string>, common::async::CancellationToken)
    -> Answer<std::vector<remote::ModelRecord>> {
  co_await enter(Operation::ListModels);
  auto core = workspace_core(app_locked_, core_cell_);
  if (!core) co_return std::unexpected(core.error());
  std::vector<remote::ModelRecord> models;
  for (const core::Provider& provider : core::providers_snapshot(**core)) {
    const bj::value* enabled = provider.extra.if_contains("enabled");
    // Only an explicit false hides a provider; a missing value or one that is not a boolean leaves
    // it listed.
    if (enabled && enabled->is_bool() && !enabled->get_bool()) continue;
    for (const core::ModelInfo& model : provider.models) {
      // A provider "p" with model "m" gives the reference "p/m". The id stands in for an empty
      // name, so an entry is not shown blank on that account.
      models.push_back({.reference = provider.id + "/" + model.id,
                        .display_name = model.name.empty() ? model.id : model.name,
                        .allowed_efforts = model.efforts});
    }
  }
  co_return models;
}

auto FixtureBackend::list_project_chats(remote::RemoteActor actor, std::string project_id,
                                        std::optional<std::string> cursor, std::uint64_t limit,
                                        common::async::CancellationToken) -> Answer<remote::ChatPage> {
  co_await enter(Operation::ListProjectChats);
  // Asked before the lock and the core: a project outside the actor's view is NotFound even while
  // the app is locked.
  if (!actor.principal.sees_project(project_id)) co_return std::unexpected(BackendErrorKind::NotFound);
  auto core = workspace_core(app_locked_, core_cell_);
  if (!core) co_return std::unexpected(core.error());
  const std::optional<std::uint64_t> offset = page_offset(cursor);
  // Answered like a missing project; it does not fall back to the first page.
  if (!offset) co_return std::unexpected(BackendErrorKind::NotFound);
  // Newest first: the chats made here, then the workspace's from the one it holds last.
  std::vector<remote::ChatSummary> chats;
  {
    // The mutex covers only this loop and is released before the workspace is read. Internal flags
    // need no check here, as these chats were made by create_chat.
    std::lock_guard lock(created_mutex_);
    for (auto chat = created_.rbegin(); chat != created_.rend(); ++chat) {
      if (chat->project_id == project_id) chats.push_back(*chat);
    }
  }
  read_workspace(**core, [&](const core::WorkspaceState& workspace) {
    for (auto chat = workspace.chats.rbegin(); chat != workspace.chats.rend(); ++chat) {
      if (chat->project_id == project_id && is_visible(*chat)) chats.push_back(chat_summary(*chat));
    }
  });
  const std::uint64_t total = chats.size();
  // An offset past the end is clamped and gives an empty page without a cursor.
  const std::uint64_t start = std::min(*offset, total);
  const std::uint64_t end = std::min(saturating_add(start, limit), total);
  remote::ChatPage page;
  page.items.assign(chats.begin() + static_cast<std::ptrdiff_t>(start),
                    chats.begin() + static_cast<std::ptrdiff_t>(end));
  // With 25 chats and a limit of 10, offset 10 ends at 20 and gives the cursor "20"; offset 20
  // ends at 25 and gives none, which tells the client that the list is complete.
  if (saturating_add(start, limit) < total) page.next_cursor = std::to_string(end);
  co_return page;
}

// Three outcomes: an error when the workspace cannot be read, an empty optional when the actor has
// no such chat, or the chat itself. Callers must check both layers.
Read<std::optional<FixtureBackend::Chat>> FixtureBackend::visible_chat(const remote::Principal& principal,
                                                                       std::string_view chat_id,
                                                                       std::optional<MessagePage> page) {
  auto core = workspace_core(app_locked_, core_cell_);
  if (!core) return std::unexpected(core.error());
  std::optional<Chat> found = read_workspace(**core, [&](const core::WorkspaceState& workspace) -> std::optional<Chat> {
    for (const core::Chat& chat : workspace.chats) {
      if (chat.id != chat_id) continue;
      // Hidden, outside the actor's view and orphaned by a missing project all give the same
      // answer as an unknown id, so the caller cannot tell that the chat exists.
      if (!is_visible(chat) || !principal.sees_project(chat.project_id)) return std::nullopt;
      const bool project_there =
          std::any_of(workspace.projects.begin(), workspace.projects.end(),
                      [&](const core::Project& project) { return project.id == chat.project_id; });
      if (!project_there) return std::nullopt;
      return chat_view(chat, page);
    }
    return std::nullopt;
  });
  if (found) return found;
  // Reached when the workspace gave no chat. Chats made here have a summary but no messages, so
  // their detail is one empty page.
  std::lock_guard lock(created_mutex_);
  for (const remote::ChatSummary& chat : created_) {
    if (chat.id == chat_id && principal.sees_project(chat.project_id)) return Chat{.summary = chat, .messages = {}};
  }
  return std::optional<Chat>();
}

auto FixtureBackend::lookup_chat_project(remote::RemoteActor actor, std::string chat_id,
                                         common::async::CancellationToken) -> Answer<std::optional<std::string>> {
  co_await enter(Operation::LookupChatProject);
  auto chat = visible_chat(actor.principal, chat_id);
  if (!chat) co_return std::unexpected(chat.error());
  // An unknown chat is a successful answer without a project here, whereas read_chat_detail turns
  // the same result into NotFound.
  if (!*chat) co_return std::optional<std::string>();
  co_return (*chat)->summary.project_id;
}

auto FixtureBackend::read_chat_detail(remote::RemoteActor actor, std::string chat_id, std::optional<std::string> cursor,
                                      std::uint64_t limit, common::async::CancellationToken)
    -> Answer<remote::ChatDetail> {
  co_await enter(Operation::ReadChatDetail);
  // Pages count from the newest message; each is handed back oldest first.
  const std::optional<std::uint64_t> offset = page_offset(cursor);
  std::optional<MessagePage> page;
  // An unreadable cursor leaves the page unset, yet the chat is still looked up: a locked app or a
  // missing core is reported before NotFound.
  if (offset) page = MessagePage{.skip = *offset, .take = limit};
  auto chat = visible_chat(actor.principal, chat_id, page);
  if (!chat) co_return std::unexpected(chat.error());
  if (!*chat || !offset) co_return std::unexpected(BackendErrorKind::NotFound);
  remote::ChatDetail detail;
  detail.chat = std::move((*chat)->summary);
  detail.messages = std::move((*chat)->messages);
  // With 120 listed messages and a limit of 50, offset 50 gives the cursor "100"; offset 100
  // reaches 150 and gives none. The sum saturates, so a huge offset ends the paging instead of
  // wrapping round.
  const std::uint64_t next = saturating_add(*offset, limit);
  if (next < (*chat)->total) detail.next_cursor = std::to_string(next);
  co_return detail;
}

auto FixtureBackend::create_chat(remote::RemoteActor actor, std::string project_id, std::optional<std::string> title,
                                 std::optional<remote::ModelSelection>, common::async::CancellationToken)
    -> Answer<remote::ChatSummary> {
  co_await enter(Operation::CreateChat);
  // The right to see the project is checked before the lock and the core, as in
  // list_project_chats; whether it exists can only be asked once there is a core.
  if (!actor.principal.sees_project(project_id)) co_return std::unexpected(BackendErrorKind::NotFound);
  auto core = workspace_core(app_locked_, core_cell_);
  if (!core) co_return std::unexpected(core.error());
  if (!core::project_exists(**core, project_id)) co_return std::unexpected(BackendErrorKind::NotFound);
  // The default title replaces only a missing one; an empty title is kept as given. The model
  // selection is not used.
  remote::ChatSummary chat{.id = common::text::new_uuid_v4(),
                           .project_id = std::move(project_id),
                           .title = title ? std::move(*title) : std::string(kNewChatTitle),
                           .status = remote::ChatStatus::Idle,
                           .revision = {}};
  // Taken after the last co_await, so the mutex is not held across a suspension. The chat goes
  // into created_ alone, not into the workspace, and lasts as long as this object.
  std::lock_guard lock(created_mutex_);
  created_.push_back(chat);
  co_return chat;
}

// Proves only that the actor can see the chat, then reports the state the caller chose. Nothing is
// stored, and the receipt carries no sequence.
Read<remote::MutationReceipt> FixtureBackend::receipt(const remote::Principal& principal, std::string_view chat_id,
                                                      remote::ChatStatus state) {
  auto chat = visible_chat(principal, chat_id);
  if (!chat) return std::unexpected(chat.error());
  if (!*chat) return std::unexpected(BackendErrorKind::NotFound);
  return remote::MutationReceipt{.chat_id = std::string(chat_id), .state = state, .sequence = std::nullopt};
}

auto FixtureBackend::send_message(remote::RemoteActor actor, std::string chat_id, std::string,
                                  std::optional<remote::ModelSelection>, common::async::CancellationToken)
    -> Answer<remote::MutationReceipt> {
  co_await enter(Operation::SendMessage);
  // Content and model selection are ignored: a visible chat gets the receipt even for an empty
  // message.
  co_return receipt(actor.principal, chat_id, remote::ChatStatus::Queued);
}

auto FixtureBackend::steer_chat(remote::RemoteActor actor, std::string chat_id, std::string,
                                common::async::CancellationToken) -> Answer<remote::MutationReceipt> {
  co_await enter(Operation::SteerChat);
  // Reports Running whatever the chat's last message says.
  co_return receipt(actor.principal, chat_id, remote::ChatStatus::Running);
}

auto FixtureBackend::stop_chat(remote::RemoteActor actor, std::string chat_id, common::async::CancellationToken)
    -> Answer<remote::MutationReceipt> {
  co_await enter(Operation::StopChat);
  // A chat that is already finished gets the same answer; there is no turn to stop here.
  co_return receipt(actor.principal, chat_id, remote::ChatStatus::Cancelled);
}

auto FixtureBackend::read_usage(remote::RemoteActor, common::async::CancellationToken) -> Answer<remote::UsageSummary> {
  co_await enter(Operation::ReadUsage);
  // The core is fetched though nothing is read from it, so that a locked app or a missing core
  // refuses this call like the other reads.
  auto core = workspace_core(app_locked_, core_cell_);
  if (!core) co_return std::unexpected(core.error());
  co_return remote::UsageSummary{};
}

auto FixtureBackend::pet_view(remote::RemoteActor, common::async::CancellationToken) -> Answer<remote::PetView> {
  co_await enter(Operation::PetView);
  auto core = workspace_core(app_locked_, core_cell_);
  if (!core) co_return std::unexpected(core.error());
  // A value-initialised view: the answer does not depend on the workspace.
  co_return remote::PetView{};
}

auto FixtureBackend::pet_sprite(remote::RemoteActor, common::async::CancellationToken)
    -> Answer<std::optional<remote::PetSprite>> {
  co_await enter(Operation::PetSprite);
  auto core = workspace_core(app_locked_, core_cell_);
  if (!core) co_return std::unexpected(core.error());
  // Success without a sprite, which differs from the refusals above.
  co_return std::optional<remote::PetSprite>();
}

}  // namespace brackmoor::engine::remote_access::fixture
