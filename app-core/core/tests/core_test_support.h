// A core over a scratch data folder with strict test doubles of the desktop
// host and the window: every host operation a test does not expect fails it.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/store/tests/store_test_support.h"
#include "common/async/tests/async_test_support.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::core::testing {

using common::async::testing::AsyncTest;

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

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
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
  Task<Result<bj::value>> app_lock_state() override { co_return bj::value(lock_state); }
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
  Task<Result<bj::value>> configure_app_lock(bj::value) override {
    note("configure_app_lock");
    co_return bj::value(lock_state);
  }
  Task<bj::value> host_environment() override { co_return bj::object(); }
  Task<Result<std::string>> resolve_project_directory(std::string) override { co_return fail<std::string>(); }
  Task<Result<std::string>> prepare_avatar(std::string) override { co_return fail<std::string>(); }
  bool credential_available(const CredentialRecord&) override { return never<bool>("credential_available"); }
  std::string key_storage_label() override { return never<std::string>("key_storage_label"); }
  Task<Result<std::optional<std::string>>> store_credential(std::string, std::optional<std::string>) override {
    co_return fail<std::optional<std::string>>();
  }
  void forget_credential(std::string_view) override { never<int>("forget_credential"); }
  bool provider_key_available(const bj::object&) override { return never<bool>("provider_key_available"); }
  Status store_change_texts(bj::value&) override { return fail<void>(); }
  std::string save_inline_image(std::string_view) override { return never<std::string>("save_inline_image"); }
  Status activity_detail_preview(bj::value&) override { return fail<void>(); }
  Task<Result<bj::value>> store_tool_result(std::string, std::string, bj::value) override { co_return fail<bj::value>(); }
  Task<Result<bj::value>> read_tool_result(std::string, std::string, bj::object) override { co_return fail<bj::value>(); }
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
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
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
                          .work = work};
    auto core = open_core(std::move(args), std::move(services));
    if (!core) throw std::runtime_error(core.error().display());
    return *core;
  }

  DataFolder data;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  CoreWork work;
};

}  // namespace brackmoor::core::testing
