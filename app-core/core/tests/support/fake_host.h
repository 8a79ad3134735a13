// Strict test doubles of the desktop host's roles, one per role, and the
// host that hands them out. Every fake writes its calls into one shared log,
// so tests see the order of calls across roles; an operation a test has not
// set up fails the test, except the few whose plain answer tests rely on.
#pragma once

#include "app-core/core/action_host.h"
#include "app-core/core/app_lock_host.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/command_job_host.h"
#include "app-core/core/credential_host.h"
#include "app-core/core/desktop_host.h"
#include "app-core/core/environment_host.h"
#include "app-core/core/image_host.h"
#include "app-core/core/local_history_host.h"
#include "app-core/core/saved_change_host.h"
#include "app-core/core/tool_result_host.h"
#include "app-core/core/usage_ledger_host.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core::testing {

/// The calls the fakes saw, in order, as "operation" or "operation:detail".
class HostCallLog {
 public:
  /// Adds an entry.
  void note(std::string call);
  /// The entries so far.
  std::vector<std::string> calls();
  /// Forgets the entries so far.
  void clear();

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// Host actions go to `on_host_action`; chat releases and shutdown are noted.
class FakeActionHost final : public ActionHost {
 public:
  explicit FakeActionHost(HostCallLog& log) : log_(log) {}
  std::function<Result<HostActionOutcome>(const std::string&, const bj::object&, const HostActionContext&)>
      on_host_action;

  Task<Result<HostActionOutcome>> host_action(std::string method, bj::object args, HostActionContext context) override;
  Task<void> release_chat(std::string chat_id) override;
  std::optional<bj::value> take_cloud_entry(std::string_view first, std::string_view second,
                                            std::string_view third) override;
  Task<void> shutdown() override;

 private:
  HostCallLog& log_;
};

/// Lock state and boot answers are settable; unlocking, locking and the
/// lock check need their hooks.
class FakeAppLockHost final : public AppLockHost {
 public:
  explicit FakeAppLockHost(HostCallLog& log) : log_(log) {}
  /// The lock state answered when `on_lock_state` is unset, and by configuring.
  bj::object lock_state{{"configured", true}, {"locked", false}, {"requireOnStartup", false}, {"remainingDelayMs", 0}};
  /// The answer to "boot-ready".
  Result<bj::value> boot_answer;
  std::function<Result<bj::value>()> on_lock_now;
  std::function<Result<bj::value>(const bj::value&)> on_unlock;
  /// Replaces the lock-state answer when set (and sees every call).
  std::function<Result<bj::value>()> on_lock_state;
  std::function<Result<bj::value>(const bj::value&)> on_configure;
  /// Answers the lock check; unset, a check fails the test.
  std::function<Status()> on_ensure_unlocked;

  Task<Result<bj::value>> boot_ready() override;
  Task<Result<bj::value>> app_lock_state() override;
  Task<Result<bj::value>> unlock_app(bj::value password) override;
  Task<Result<bj::value>> lock_app_now() override;
  Task<Result<bj::value>> configure_app_lock(bj::value args) override;
  Status ensure_unlocked() override;

 private:
  HostCallLog& log_;
};

/// Indexing is noted and shown to `on_index_chat`; a chat search is noted
/// and finds nothing; project memory operations are noted and go to
/// `on_project_memory_operation`.
class FakeChatIndexHost final : public ChatIndexHost {
 public:
  explicit FakeChatIndexHost(HostCallLog& log) : log_(log) {}
  /// Answers project memory operations (operation, project id, chat id, chats,
  /// arguments); unset, an operation fails the test.
  std::function<Result<bj::value>(std::string_view, std::string_view, std::string_view, const std::vector<Chat>&,
                                  const bj::object&)>
      on_project_memory_operation;
  /// Sees each chat handed to the index, after it is noted.
  std::function<void(const Chat&)> on_index_chat;

  void index_chat(Chat chat) override;
  void unindex_chat(std::string_view chat_id) override;
  Task<Result<bj::value>> search_chat(std::string chat_id, std::string query, std::size_t limit, std::size_t budget,
                                      std::vector<std::string> filters) override;
  Task<Result<bj::value>> chat_memory_search(std::vector<Chat> chats, std::string query, std::size_t limit,
                                             std::size_t budget) override;
  Task<Result<bj::value>> project_memory_operation(std::string operation, std::string project_id,
                                                   std::string chat_id, std::vector<Chat> chats,
                                                   bj::object args) override;

 private:
  HostCallLog& log_;
};

/// Stops and removals are noted; no job runs unless `on_command_jobs_running` says so.
class FakeCommandJobHost final : public CommandJobHost {
 public:
  explicit FakeCommandJobHost(HostCallLog& log) : log_(log) {}
  std::function<bool(std::optional<std::string>)> on_command_jobs_running;

  Task<void> stop_command_jobs(std::string chat_id) override;
  /// Noted "remove_command_jobs:<chat>,<chat>".
  Task<void> remove_chat_command_jobs(std::vector<std::string> chat_ids) override;
  bool command_jobs_running(std::optional<std::string> project_id) override;

 private:
  HostCallLog& log_;
};

/// Credential stores, forgets and key questions go to their hooks.
class FakeCredentialHost final : public CredentialHost {
 public:
  explicit FakeCredentialHost(HostCallLog& log) : log_(log) {}
  /// Sees every forgotten credential owner; unset, a forget fails the test.
  std::function<void(std::string_view)> on_forget_credential;
  /// Answers credential stores (owner, secret or none); unset, a store fails the test.
  std::function<Result<std::optional<std::string>>(const std::string&, const std::optional<std::string>&)>
      on_store_credential;
  /// Answers whether a provider's management key is held; unset, the question fails the test.
  std::function<bool(const bj::object&)> on_provider_key_available;

  bool credential_available(const CredentialRecord& record) override;
  std::string key_storage_label() override;
  Task<Result<std::optional<std::string>>> store_credential(std::string owner,
                                                           std::optional<std::string> secret) override;
  void forget_credential(std::string_view owner) override;
  bool provider_key_available(const bj::object& provider) override;

 private:
  HostCallLog& log_;
};

/// An empty environment; folders resolve through `on_resolve_project_directory`
/// and environment probes through `on_probe_environment`.
class FakeEnvironmentHost final : public EnvironmentHost {
 public:
  explicit FakeEnvironmentHost(HostCallLog& log) : log_(log) {}
  std::function<Result<std::string>(const std::string&)> on_resolve_project_directory;
  /// Answers environment probes (project, operation); unset, a probe fails the test.
  std::function<bj::object(const ProjectRef&, const bj::value&)> on_probe_environment;

  Task<bj::value> host_environment() override;
  Task<Result<std::string>> resolve_project_directory(std::string path) override;
  Task<bj::object> probe_environment(ProjectRef project, bj::value operation) override;

 private:
  HostCallLog& log_;
};

/// Profile pictures go to `on_prepare_avatar`; every other image operation fails the test.
class FakeImageHost final : public ImageHost {
 public:
  explicit FakeImageHost(HostCallLog& log) : log_(log) {}
  /// The profile picture preparation: the data URL in, the picture to store out.
  std::function<Result<std::string>(const std::string&)> on_prepare_avatar;
  std::function<Result<std::string>(std::string_view)> on_resolve_saved_image;
  std::function<Result<bj::value>(const std::string& data, const std::string& name, const std::string& source,
                                  const std::string& chat_id)>
      on_import_chat_image;
  /// The scope the last import was given.
  std::optional<CancelHandle> import_scope;
  std::function<Result<bj::value>(const std::string& image_id, const std::string& chat_id, const bj::value& turn_values)>
      on_describe_chat_image;
  std::function<Result<bj::value>(const std::string& attachment_id, const std::string& chat_id)> on_attachment_record;
  /// Sees each removal, noted "remove_chat_media:<chat>,<chat>"; unset, it succeeds.
  std::function<Status(const std::vector<std::string>& chat_ids, const std::set<std::string>& still_named)>
      on_remove_chat_media;

  Task<Result<std::string>> prepare_avatar(std::string data_url) override;
  Result<std::string> save_inline_image(std::string_view text) override;
  Result<std::string> resolve_saved_image(std::string_view image) override;
  Task<Result<bj::value>> import_chat_image(std::string data_url, std::string name, std::string source,
                                            std::string chat_id, CancelHandle scope) override;
  Task<Result<bj::value>> describe_chat_image(std::string image_id, std::string chat_id, bj::value turn_values,
                                              CancelHandle scope, std::shared_ptr<TurnEventSink> events) override;
  Task<Result<bj::value>> attachment_record(std::string attachment_id, std::string chat_id,
                                            CancelHandle scope) override;
  Task<Status> remove_chat_media(std::vector<std::string> chat_ids, std::set<std::string> still_named) override;

 private:
  HostCallLog& log_;
};

/// Checkpoints go to the hook and are noted "checkpoint:<chat>:<label>";
/// without a hook every checkpoint fails the test.
class FakeLocalHistoryHost final : public LocalHistoryHost {
 public:
  explicit FakeLocalHistoryHost(HostCallLog& log) : log_(log) {}
  std::function<Status(const ProjectRef&, const std::string&, const std::string&)> on_checkpoint;

  Task<Status> checkpoint_local_history(ProjectRef project, std::string first, std::string second) override;

 private:
  HostCallLog& log_;
};

/// Every saved-change operation fails the test.
class FakeSavedChangeHost final : public SavedChangeHost {
 public:
  std::function<Status(bj::value&)> on_store_change_texts;
  std::function<Status(bj::value&)> on_activity_detail_preview;
  std::function<std::optional<std::string>(std::string_view chat_id, std::string_view folder, std::string_view path)>
      on_cloud_edit_id;

  Status store_change_texts(bj::value& change) override;
  Status activity_detail_preview(bj::value& activity) override;
  std::optional<std::string> cloud_edit_id_for_change(std::string_view chat_id, std::string_view working_folder,
                                                      std::string_view path) override;
};

/// Reads go to `on_read_tool_result`; stores fail the test.
class FakeToolResultHost final : public ToolResultHost {
 public:
  explicit FakeToolResultHost(HostCallLog& log) : log_(log) {}
  std::function<Result<bj::value>(const std::string&, const std::string&, const bj::object&)> on_read_tool_result;
  std::function<Result<bj::value>(const std::string& chat_id, const std::string& tool, const bj::value& result)>
      on_store_tool_result;
  /// Answers a removal, which is noted as "remove_tool_results:<ids>"; unset, it succeeds.
  std::function<Status(const std::vector<std::string>& chat_ids)> on_remove_chat_tool_results;

  Task<Result<bj::value>> store_tool_result(std::string chat_id, std::string tool_name, bj::value result) override;
  Task<Result<bj::value>> read_tool_result(std::string result_id, std::string chat_id, bj::object args) override;
  Task<Status> remove_chat_tool_results(std::vector<std::string> chat_ids) override;

 private:
  HostCallLog& log_;
};

/// Usage records, summaries and account readings go to their hooks; limit
/// refreshes are only noted.
class FakeUsageLedgerHost final : public UsageLedgerHost {
 public:
  explicit FakeUsageLedgerHost(HostCallLog& log) : log_(log) {}
  std::function<Result<std::optional<bj::value>>(const bj::object&)> on_record_usage;
  std::function<Result<bj::value>(const std::vector<Project>&)> on_usage_summaries;
  /// Answers the account-limits reading of a provider.
  std::function<std::optional<bj::value>(std::string_view)> on_account_limits;

  Task<Result<std::optional<bj::value>>> record_usage(bj::object report) override;
  Result<bj::value> project_usage_summaries(const std::vector<Project>& projects) override;
  std::optional<bj::value> provider_account_limits(std::string_view provider_id) override;
  Task<void> refresh_provider_account_limits(std::string provider_id) override;

 private:
  HostCallLog& log_;
};

/// The desktop host as the core sees it: a registry in which this object
/// provides every role, one fake per role named as the role, writing into
/// one call log. Held by a shared pointer.
class FakeHost final : public std::enable_shared_from_this<FakeHost> {
  // Declared first: the fakes below write into it.
  HostCallLog log_;

 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  /// The host to hand to the core; its roles are this object's fakes.
  std::shared_ptr<DesktopHost> desktop();

  /// The calls so far, across roles.
  std::vector<std::string> calls() { return log_.calls(); }
  /// Forgets the calls so far.
  void clear_calls() { log_.clear(); }
  /// Adds an entry to the call log, so that tests can place their own hooks among the host's calls.
  void note(std::string call) { log_.note(std::move(call)); }

  FakeActionHost actions{log_};
  FakeAppLockHost app_lock{log_};
  FakeChatIndexHost chat_index{log_};
  FakeCommandJobHost command_jobs{log_};
  FakeCredentialHost credentials{log_};
  FakeEnvironmentHost environment{log_};
  FakeImageHost images{log_};
  FakeLocalHistoryHost local_history{log_};
  FakeSavedChangeHost saved_changes;
  FakeToolResultHost tool_results{log_};
  FakeUsageLedgerHost usage{log_};
};

}  // namespace brackmoor::core::testing
