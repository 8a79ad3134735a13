// A core over a scratch data folder with strict test doubles of the desktop
// host and the window: every host operation a test does not expect fails it.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/store/tests/store_test_support.h"
#include "common/async/oneshot.h"
#include "common/json/json.h"
#include "common/async/tests/async_test_support.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core::testing {

using common::async::testing::AsyncTest;

/// A JSON text the test wrote, parsed.
inline bj::value parse(std::string_view text) { return common::json::parse(text).value(); }

/// Records the events delivered to the main window.
class RecordingEvents final : public WindowEventSink {
 public:
  void deliver(bj::value event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<bj::value> taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  /// The "type" texts of the events so far, in order; keeps them.
  std::vector<std::string> types() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) {
      const auto* object = event.if_object();
      const auto* type = object ? object->if_contains("type") : nullptr;
      out.push_back(type && type->is_string() ? std::string(type->get_string()) : std::string("<none>"));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<bj::value> events_;
};

/// The desktop host as the core sees it. Lock state and boot answers are
/// settable; host actions go to `on_host_action`; the operations no test
/// here expects fail the test.
class FakeHost final : public DesktopHost {
 public:
  bj::object lock_state{{"configured", true}, {"locked", false}, {"requireOnStartup", false}, {"remainingDelayMs", 0}};
  Result<bj::value> boot_answer;
  std::function<Result<HostActionOutcome>(const std::string&, const bj::object&, const HostActionContext&)>
      on_host_action;
  std::function<Result<std::optional<bj::value>>(const bj::object&)> on_record_usage;
  std::function<Result<bj::value>(const std::vector<Project>&)> on_usage_summaries;
  std::function<bool(std::optional<std::string>)> on_command_jobs_running;
  std::function<Result<bj::value>()> on_lock_now;
  std::function<Result<bj::value>(const bj::value&)> on_unlock;
  /// Replaces the lock-state answer when set (and sees every dispatcher call).
  std::function<Result<bj::value>()> on_lock_state;
  std::function<Result<bj::value>(const std::string&, const std::string&, const bj::object&)> on_read_tool_result;
  std::function<Result<bj::value>(const bj::value&)> on_configure;
  /// The profile picture preparation: the data URL in, the picture to store out.
  std::function<Result<std::string>(const std::string&)> on_prepare_avatar;
  std::function<Result<std::string>(const std::string&)> on_resolve_project_directory;
  /// Sees every forgotten credential owner; unset, a forget fails the test.
  std::function<void(std::string_view)> on_forget_credential;
  /// Answers credential stores (owner, secret or none); unset, a store fails the test.
  std::function<Result<std::optional<std::string>>(const std::string&, const std::optional<std::string>&)>
      on_store_credential;
  /// Answers whether a provider's management key is held; unset, the question fails the test.
  std::function<bool(const bj::object&)> on_provider_key_available;

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  /// Adds an entry to the call log, so that tests can place their own hooks among the host's calls.
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  Task<Result<HostActionOutcome>> host_action(std::string method, bj::object args, HostActionContext context) override {
    note("host_action:" + method);
    if (!on_host_action) {
      ADD_FAILURE() << "unexpected host action " << method;
      co_return std::unexpected(CoreError::invalid("unexpected"));
    }
    co_return on_host_action(method, args, context);
  }
  Task<Result<bj::value>> boot_ready() override {
    note("boot_ready");
    co_return boot_answer;
  }
  Task<Result<bj::value>> app_lock_state() override {
    if (on_lock_state) co_return on_lock_state();
    co_return bj::value(lock_state);
  }
  Task<Result<bj::value>> unlock_app(bj::value password) override {
    note("unlock_app");
    if (on_unlock) co_return on_unlock(password);
    co_return unexpected_call("unlock_app");
  }
  Task<Result<bj::value>> lock_app_now() override {
    note("lock_app_now");
    if (on_lock_now) co_return on_lock_now();
    co_return unexpected_call("lock_app_now");
  }
  Task<Result<bj::value>> configure_app_lock(bj::value args) override {
    note("configure_app_lock");
    if (on_configure) co_return on_configure(args);
    co_return bj::value(lock_state);
  }
  Task<bj::value> host_environment() override { co_return bj::object(); }
  Task<Result<std::string>> resolve_project_directory(std::string path) override {
    if (!on_resolve_project_directory) co_return fail<std::string>();
    note("resolve_project_directory:" + path);
    co_return on_resolve_project_directory(path);
  }
  Task<Result<std::string>> prepare_avatar(std::string data_url) override {
    note("prepare_avatar");
    if (on_prepare_avatar) co_return on_prepare_avatar(data_url);
    co_return fail<std::string>();
  }
  bool credential_available(const CredentialRecord&) override { return never<bool>("credential_available"); }
  std::string key_storage_label() override { return never<std::string>("key_storage_label"); }
  Task<Result<std::optional<std::string>>> store_credential(std::string owner,
                                                           std::optional<std::string> secret) override {
    note("store_credential:" + owner + (secret ? ":key" : ":none"));
    if (on_store_credential) co_return on_store_credential(owner, secret);
    co_return fail<std::optional<std::string>>();
  }
  void forget_credential(std::string_view owner) override {
    note("forget_credential:" + std::string(owner));
    if (on_forget_credential) {
      on_forget_credential(owner);
    } else {
      never<int>("forget_credential");
    }
  }
  bool provider_key_available(const bj::object& provider) override {
    note("provider_key_available");
    if (on_provider_key_available) return on_provider_key_available(provider);
    return never<bool>("provider_key_available");
  }
  Status store_change_texts(bj::value&) override { return fail<void>(); }
  std::string save_inline_image(std::string_view) override { return never<std::string>("save_inline_image"); }
  Status activity_detail_preview(bj::value&) override { return fail<void>(); }
  Task<Result<bj::value>> store_tool_result(std::string, std::string, bj::value) override { co_return fail<bj::value>(); }
  Task<Result<bj::value>> read_tool_result(std::string id, std::string chat_id, bj::object args) override {
    note("read_tool_result");
    if (on_read_tool_result) co_return on_read_tool_result(id, chat_id, args);
    co_return fail<bj::value>();
  }
  Result<std::optional<bj::value>> record_usage(const bj::object& report) override {
    note("record_usage");
    if (on_record_usage) return on_record_usage(report);
    return fail<std::optional<bj::value>>();
  }
  Result<bj::value> project_usage_summaries(const std::vector<Project>& projects) override {
    note("project_usage_summaries");
    if (on_usage_summaries) return on_usage_summaries(projects);
    return fail<bj::value>();
  }
  void index_chat(const Chat& chat) override { note("index_chat:" + chat.id); }
  void unindex_chat(std::string_view chat_id) override { note("unindex_chat:" + std::string(chat_id)); }
  Result<bj::value> search_chat(std::string_view chat_id, std::string_view query, std::size_t limit, std::size_t budget,
                                const std::vector<std::string>&) override {
    note("search_chat:" + std::string(chat_id) + ":" + std::string(query) + ":" + std::to_string(limit) + ":" +
         std::to_string(budget));
    return bj::value(bj::array());
  }
  Result<bj::value> chat_memory_search(const std::vector<Chat>&, std::string_view, std::size_t, std::size_t) override {
    return fail<bj::value>();
  }
  Result<bj::value> project_memory_operation(std::string_view, std::string_view, std::string_view,
                                             const std::vector<Chat>&, const bj::object&) override {
    return fail<bj::value>();
  }
  bj::object probe_environment(const ProjectRef&, const bj::value&) override { return never<bj::object>("probe"); }
  Task<Result<bj::value>> attachment_record(std::string, std::string, CancelHandle) override { co_return fail<bj::value>(); }
  Task<Result<bj::value>> describe_chat_image(std::string, std::string, bj::value, CancelHandle,
                                              std::shared_ptr<TurnEventSink>) override {
    co_return fail<bj::value>();
  }
  Task<Result<bj::value>> import_chat_image(std::string, std::string, std::string, std::string) override {
    co_return fail<bj::value>();
  }
  Task<void> stop_command_jobs(std::string chat_id) override {
    note("stop_command_jobs:" + chat_id);
    co_return;
  }
  bool command_jobs_running(std::optional<std::string> project_id) override {
    note("command_jobs_running:" + project_id.value_or("<none>"));
    return on_command_jobs_running ? on_command_jobs_running(project_id) : false;
  }
  Task<void> release_chat(std::string chat_id) override {
    note("release_chat:" + chat_id);
    co_return;
  }
  std::optional<bj::value> take_cloud_entry(std::string_view, std::string_view, std::string_view) override {
    return never<std::optional<bj::value>>("take_cloud_entry");
  }
  std::optional<bj::value> provider_account_limits(std::string_view) override {
    return never<std::optional<bj::value>>("provider_account_limits");
  }
  Task<void> refresh_provider_account_limits(std::string) override { co_return; }
  Task<Status> checkpoint_local_history(ProjectRef, std::string, std::string) override { co_return fail<void>(); }
  Task<void> shutdown() override {
    note("shutdown");
    co_return;
  }

 private:
  template <class T>
  static std::expected<T, CoreError> fail() {
    ADD_FAILURE() << "unexpected host operation";
    return std::unexpected(CoreError::invalid("unexpected"));
  }
  static Result<bj::value> unexpected_call(const char* name) {
    ADD_FAILURE() << "unexpected host operation " << name;
    return std::unexpected(CoreError::invalid("unexpected"));
  }
  template <class T>
  static T never(const char* name) {
    ADD_FAILURE() << "unexpected host operation " << name;
    return T{};
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// A subagent registry whose jobs the test sets and whose stops it records.
class RecordingSubagents final : public SubagentService {
 public:
  std::vector<SubagentJobSnapshot> list_subagent_jobs(std::string_view parent_chat_id) override {
    std::lock_guard lock(mutex_);
    auto found = jobs.find(std::string(parent_chat_id));
    return found == jobs.end() ? std::vector<SubagentJobSnapshot>() : found->second;
  }
  Status stop_subagent(std::string_view job_id, std::string_view parent_chat_id) override {
    std::lock_guard lock(mutex_);
    stops.push_back(std::string(job_id) + "@" + std::string(parent_chat_id));
    return std::unexpected(CoreError::invalid("already finished"));
  }

  /// Jobs by parent chat id, in registry order.
  std::map<std::string, std::vector<SubagentJobSnapshot>> jobs;
  /// "job@parent" of each stop asked for, in order.
  std::vector<std::string> stops;

 private:
  std::mutex mutex_;
};

/// A core opened over a scratch data folder with the doubles above.
class CoreTest : public AsyncTest {
 protected:
  /// Writes workspace.json before the core is opened.
  void write_workspace(const bj::value& workspace) { data.write("workspace.json", boost::json::serialize(workspace)); }

  std::shared_ptr<AppCore> open(bool allowance_waits = false) {
    CoreStartArgs args{.blocking_pool = &runtime.blocking_pool(),
                       .executor = runtime.executor(),
                       .data_dir = data.path(),
                       .app_version = "1.2.3",
                       .skills_dir = std::nullopt,
                       .allowance_waits_enabled = allowance_waits};
    CoreServices services{.host = host, .provider_runtime = nullptr, .tools = nullptr, .events = events,
                          .subagents = subagents, .work = work};
    auto core = open_core(std::move(args), std::move(services));
    if (!core) throw std::runtime_error(core.error().display());
    // As start-up completion leaves an app without a lock engaged.
    (*core)->run.lock()->locked = false;
    return *core;
  }

  /// Two projects and four chats: "c1" (project "p1", one assistant message
  /// "m1"), "c2" ("p1", one queued prompt and an allowance pause), "c3"
  /// ("p2", an empty queue) and "agent" ("p1", an internal agent chat).
  static bj::value sample_workspace() {
    auto parsed = common::json::parse(
        R"({"setupComplete":true,)"
        R"("projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"},)"
        R"({"id":"p2","name":"Docs","path":"/srv/docs","access":"full"}],)"
        R"("chats":[{"id":"c1","projectId":"p1","title":"One","messages":[{"id":"m1","role":"assistant","content":"hi","at":"2026-01-01T00:00:00.000Z"}],"createdAt":"2026-01-01T00:00:00.000Z"},)"
        R"({"id":"c2","projectId":"p1","title":"Two","messages":[],"createdAt":"2026-01-01T00:00:00.000Z",)"
        R"("promptQueue":[{"id":"q1","prompt":"next","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,"at":"2026-01-01T00:00:00.000Z"}],)"
        R"("quotaPause":{"contextKey":"k","windows":[],"pausedAt":5}},)"
        R"({"id":"c3","projectId":"p2","title":"Three","messages":[],"createdAt":"2026-01-01T00:00:00.000Z","promptQueue":[]},)"
        R"({"id":"agent","projectId":"p1","title":"Agent","messages":[],"createdAt":"2026-01-01T00:00:00.000Z","internalAgent":true}]})");
    if (!parsed) throw std::runtime_error("sample workspace does not parse");
    return std::move(*parsed);
  }

  /// A core over the sample workspace.
  std::shared_ptr<AppCore> open_sample(bool allowance_waits = false) {
    write_workspace(sample_workspace());
    auto core = open(allowance_waits);
    if (core->core.lock()->workspace.chats.size() != 4) throw std::runtime_error("sample workspace not loaded");
    return core;
  }

  /// Confirms the front end's start-up, as "boot-ready" would.
  static void mark_ready(AppCore& core) { core.run.lock()->ready = true; }

  /// A copy of a chat of the core's workspace (a default chat when missing).
  static Chat chat_of(AppCore& core, std::string_view chat_id) {
    auto inner = core.core.lock();
    for (const auto& chat : inner->workspace.chats) {
      if (chat.id == chat_id) return chat;
    }
    ADD_FAILURE() << "no chat " << chat_id;
    return Chat{};
  }

  /// Registers a running turn for the chat, as the turn loop would; its scope.
  static CancelHandle add_running_turn(AppCore& core, const std::string& chat_id, bool redirect = false) {
    CancelHandle scope = new_cancel_scope();
    core.run.lock()->running[chat_id] = RunningTurn{.scope = scope, .redirect = redirect};
    return scope;
  }

  /// A waiting approval under `id`; the receiver gets the user's answer.
  static common::async::OneShotReceiver<bool> add_approval(AppCore& core, const std::string& id,
                                                           std::optional<std::string> chat_id) {
    auto [sender, receiver] = common::async::make_oneshot<bool>();
    PendingApproval pending{.chat_id = std::move(chat_id), .answer = std::move(sender)};
    core.run.lock()->approvals.emplace(id, std::move(pending));
    return std::move(receiver);
  }

  /// A waiting question set under `id`.
  static common::async::OneShotReceiver<std::optional<bj::object>> add_question(AppCore& core, const std::string& id) {
    auto [sender, receiver] = common::async::make_oneshot<std::optional<bj::object>>();
    PendingQuestion pending{.request = bj::object(), .answer = std::move(sender)};
    core.run.lock()->questions.emplace(id, std::move(pending));
    return std::move(receiver);
  }

  /// Replaces workspace.json by a folder with a file in it, so that every
  /// save fails until unblock_saves().
  void block_saves() const {
    std::filesystem::remove_all(data / "workspace.json");
    std::filesystem::create_directories(data / "workspace.json" / "blocker");
  }
  void unblock_saves() const { std::filesystem::remove_all(data / "workspace.json"); }

  /// workspace.json as it is on disk now.
  bj::object saved_document() const {
    auto parsed = common::json::parse(data.read("workspace.json"));
    if (!parsed || !parsed->is_object()) throw std::runtime_error("workspace.json does not parse");
    return std::move(parsed->get_object());
  }

  /// The saved chat with this id (an empty object when missing).
  bj::object saved_chat(std::string_view chat_id) const {
    const bj::object document = saved_document();
    for (const auto& chat : document.at("chats").get_array()) {
      if (chat.at("id").get_string() == chat_id) return chat.get_object();
    }
    return {};
  }

  DataFolder data;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<SubagentService> subagents;
  CoreWork work;
};

}  // namespace brackmoor::core::testing
