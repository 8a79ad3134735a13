/*
 * Answers the server's backend calls from fields that a test fills in, and keeps a log of what was
 * asked. A coroutine operation records its name, actor and arguments through enter(), waits if the
 * test holds the gate, and then returns the scripted value; a missing script fails the test. The
 * mutex guards the log and the gate, but the coroutines read their scripted fields without it, so
 * a test sets those before the calls that use them.
 */
#include "remote/server/tests/support/fake_backend.h"

#include "remote/wire/page_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace brackmoor::remote::testing {

namespace async = common::async;

namespace {

// Keeps an absent argument apart from an empty string in the recorded calls.
std::string optional_text(const std::optional<std::string>& text) { return text ? *text : "(none)"; }

// Reference "m" without an effort is recorded as "m/(none)", and no selection at all as "(none)".
std::string selection_text(const std::optional<ModelSelection>& selection) {
  if (!selection) return "(none)";
  return selection->reference + "/" + optional_text(selection->effort);
}

}  // namespace

// Calls entered from now on wait until release(). Holding again before a release replaces the
// token, and release() then reaches only calls that entered after the second hold.
void FakeBackend::hold() {
  const std::lock_guard lock(mutex_);
  held_.emplace();
}

// Takes the token out under the lock but cancels it outside, because a call that resumes could
// enter the backend again and need the same mutex. Does nothing when nothing is held; later calls
// pass without waiting.
void FakeBackend::release() {
  std::optional<async::CancellationToken> gate;
  {
    const std::lock_guard lock(mutex_);
    gate = std::exchange(held_, std::nullopt);
  }
  if (gate) gate->cancel();
}

// Returns a copy, so a test can walk the list while other calls are still being added.
std::vector<BackendCall> FakeBackend::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeBackend::call_names() const {
  std::vector<std::string> names;
  for (const auto& call : calls()) names.push_back(call.op);
  return names;
}

// Counts exact matches of the operation's name, working on a snapshot of the log.
std::size_t FakeBackend::count(std::string_view op) const {
  const auto all = calls();
  return static_cast<std::size_t>(std::ranges::count(all, op, &BackendCall::op));
}

// Recording and reading the gate happen under one lock, and before any wait, so a test can see a
// held call in calls() and then release it. The caller gets its own copy of the token, which stays
// usable after release() has emptied held_, and it waits with the mutex free.
std::optional<async::CancellationToken> FakeBackend::enter(std::string_view op, const RemoteActor& actor,
                                                           std::vector<std::string> args) {
  const std::lock_guard lock(mutex_);
  calls_.push_back(BackendCall{std::string(op), actor, std::move(args)});
  return held_;
}

// Copies the script, so repeated calls get the same answer. ADD_FAILURE marks the test as failed
// without leaving the function, so an error is still returned and the caller can finish.
template <class T>
BackendResult<T> FakeBackend::answer(const std::optional<BackendResult<T>>& scripted, std::string_view op) const {
  if (scripted) return *scripted;
  ADD_FAILURE() << "the backend was asked " << op << " without a scripted answer";
  return std::unexpected(BackendErrorKind::InternalError);
}

// Not recorded in the log. The lock state is returned even after the failure has been reported.
bool FakeBackend::is_privacy_locked() {
  if (!answers_lock) ADD_FAILURE() << "the routes never ask for the lock; the guard does";
  return locked.load();
}

boost::json::value FakeBackend::get_status() {
  const std::lock_guard lock(mutex_);
  // Added directly, not through enter(): this is a plain function that can't await a gate, and it
  // is given no actor, so an empty one is recorded.
  calls_.push_back(BackendCall{"get_status", {}, {}});
  return status;
}

std::optional<UiAsset> FakeBackend::get_ui_asset(std::string_view path) {
  const std::lock_guard lock(mutex_);
  calls_.push_back(BackendCall{"get_ui_asset", {}, {std::string(path)}});
  // An unknown path is a normal empty result, not a test failure, unlike a missing script.
  const auto found = assets.find(path);
  if (found == assets.end()) return std::nullopt;
  return found->second;
}

// The pattern of the coroutine operations below: the gate is a local in the frame and so outlives
// the wait. The caller's token is left unnamed and unused, so a held call ends only through
// release() or when its task is destroyed.
async::Task<BackendResult<std::vector<ProjectSummary>>> FakeBackend::list_projects(RemoteActor actor,
                                                                                   async::CancellationToken) {
  if (const auto gate = enter("list_projects", actor, {})) co_await gate->wait();
  co_return answer(projects, "list_projects");
}

async::Task<BackendResult<std::vector<ModelRecord>>> FakeBackend::list_models(RemoteActor actor,
                                                                              std::optional<std::string> project_id,
                                                                              async::CancellationToken) {
  if (const auto gate = enter("list_models", actor, {optional_text(project_id)})) co_await gate->wait();
  co_return answer(models, "list_models");
}

// A fixed page wins over everything, even the cursor and the limit; otherwise the page is cut from
// project_chats.
async::Task<BackendResult<ChatPage>> FakeBackend::list_project_chats(RemoteActor actor, std::string project_id,
                                                                     std::optional<std::string> cursor,
                                                                     std::uint64_t limit, async::CancellationToken) {
  if (const auto gate = enter("list_project_chats", actor, {project_id, optional_text(cursor), std::to_string(limit)}))
    co_await gate->wait();
  if (fixed_page) co_return *fixed_page;
  // Passes an empty script to answer() so that a missing list is reported like any other missing
  // answer.
  if (!project_chats) co_return answer(std::optional<BackendResult<ChatPage>>(), "list_project_chats");
  // Marks the test as failed but carries on, so the request still gets its page.
  if (limit < 1 || limit > 100) ADD_FAILURE() << "a page of " << limit << " reached the backend";
  // The service's paging: an offset into the newest-first list.
  std::uint64_t offset = 0;
  if (cursor) {
    // The cursor is read as an offset; one that can't be read gives NotFound, and no cursor means
    // offset 0.
    const auto read = wire::read_cursor(*cursor);
    if (!read) co_return std::unexpected(BackendErrorKind::NotFound);
    offset = *read;
  }
  const std::uint64_t total = project_chats->size();
  // An offset past the end is clamped to the size and gives an empty page; unclamped, the
  // iterators below would run past the list.
  const std::uint64_t start = std::min(offset, total);
  // Stops at the largest value instead of wrapping: with start 1 and the largest limit, a plain
  // sum would be 0 and end would fall before start.
  const std::uint64_t wanted = start > std::numeric_limits<std::uint64_t>::max() - limit
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : start + limit;
  const std::uint64_t end = std::min(wanted, total);
  ChatPage page;
  page.items.assign(project_chats->begin() + static_cast<std::ptrdiff_t>(start),
                    project_chats->begin() + static_cast<std::ptrdiff_t>(end));
  // With 5 chats, offset 2 and limit 2, wanted and end are 4 and the cursor is "4". The next page
  // has wanted 6 and end 5, so it holds one chat and no cursor. A page that ends exactly at the
  // last chat has none either.
  if (wanted < total) page.next_cursor = std::to_string(end);
  co_return page;
}

// Needs no script: an unknown chat is a successful answer holding no project, which leaves it to
// the caller to treat it as missing.
async::Task<BackendResult<std::optional<std::string>>> FakeBackend::lookup_chat_project(RemoteActor actor,
                                                                                        std::string chat_id,
                                                                                        async::CancellationToken) {
  if (const auto gate = enter("lookup_chat_project", actor, {chat_id})) co_await gate->wait();
  const auto found = chat_projects.find(chat_id);
  if (found == chat_projects.end()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(found->second);
}

// The detail is the same whatever chat, cursor or limit is asked for; a test checks those through
// the recorded arguments.
async::Task<BackendResult<ChatDetail>> FakeBackend::read_chat_detail(RemoteActor actor, std::string chat_id,
                                                                     std::optional<std::string> cursor,
                                                                     std::uint64_t limit, async::CancellationToken) {
  if (const auto gate = enter("read_chat_detail", actor, {chat_id, optional_text(cursor), std::to_string(limit)}))
    co_await gate->wait();
  co_return answer(detail, "read_chat_detail");
}

// The summary returned is the scripted one and doesn't reflect the title or selection passed in.
async::Task<BackendResult<ChatSummary>> FakeBackend::create_chat(RemoteActor actor, std::string project_id,
                                                                 std::optional<std::string> title,
                                                                 std::optional<ModelSelection> selection,
                                                                 async::CancellationToken) {
  if (const auto gate = enter("create_chat", actor, {project_id, optional_text(title), selection_text(selection)}))
    co_await gate->wait();
  co_return answer(created, "create_chat");
}

async::Task<BackendResult<MutationReceipt>> FakeBackend::send_message(RemoteActor actor, std::string chat_id,
                                                                      std::string content,
                                                                      std::optional<ModelSelection> selection,
                                                                      async::CancellationToken) {
  if (const auto gate = enter("send_message", actor, {chat_id, content, selection_text(selection)}))
    co_await gate->wait();
  co_return answer(sent, "send_message");
}

async::Task<BackendResult<MutationReceipt>> FakeBackend::steer_chat(RemoteActor actor, std::string chat_id,
                                                                    std::string content, async::CancellationToken) {
  if (const auto gate = enter("steer_chat", actor, {chat_id, content})) co_await gate->wait();
  co_return answer(steered, "steer_chat");
}

async::Task<BackendResult<MutationReceipt>> FakeBackend::stop_chat(RemoteActor actor, std::string chat_id,
                                                                   async::CancellationToken) {
  if (const auto gate = enter("stop_chat", actor, {chat_id})) co_await gate->wait();
  co_return answer(stopped, "stop_chat");
}

async::Task<BackendResult<UsageSummary>> FakeBackend::read_usage(RemoteActor actor, async::CancellationToken) {
  if (const auto gate = enter("read_usage", actor, {})) co_await gate->wait();
  co_return answer(usage, "read_usage");
}

async::Task<BackendResult<PetView>> FakeBackend::pet_view(RemoteActor actor, async::CancellationToken) {
  if (const auto gate = enter("pet_view", actor, {})) co_await gate->wait();
  co_return answer(pet, "pet_view");
}

// Two layers of absence: an empty script fails the test, while a script holding no sprite is a
// valid answer.
async::Task<BackendResult<std::optional<PetSprite>>> FakeBackend::pet_sprite(RemoteActor actor,
                                                                             async::CancellationToken) {
  if (const auto gate = enter("pet_sprite", actor, {})) co_await gate->wait();
  co_return answer(sprite, "pet_sprite");
}

// For tests that run the whole server, where the guard asks for the lock on its own.
std::shared_ptr<FakeBackend> lock_answering_backend() {
  auto backend = std::make_shared<FakeBackend>();
  backend->answers_lock = true;
  return backend;
}

// The credential id is fixed, so principals made here differ only in scopes and projects and can
// be compared by value.
Principal phone_principal(ScopeSet scopes, std::set<std::string, std::less<>> project_ids) {
  Principal principal;
  principal.credential_id = *Uuid::parse("6f1c2a9e-4b1d-4c55-9d61-2b7f0a3e8c10");
  principal.name = "Phone";
  principal.scopes = scopes;
  principal.project_ids = std::move(project_ids);
  return principal;
}

// Status is Idle and the last field empty in each summary, so tests vary only the id, project and
// title.
ChatSummary summary(std::string id, std::string project_id, std::string title) {
  return ChatSummary{std::move(id), std::move(project_id), std::move(title), ChatStatus::Idle, std::nullopt};
}

}  // namespace brackmoor::remote::testing
