// The desktop host: the one object through which the core reaches the
// engine's services, handing out one role interface per service. The
// engine supplies the implementations; the core only calls them, and never
// with the core lock held (core_lock.h). Callers include the header of the
// role they use.
#pragma once

#include "app-core/core/core_lock.h"

#include <memory>
#include <source_location>
#include <utility>

namespace brackmoor::core {

class ActionHost;
class AppLockHost;
class ChatIndexHost;
class CommandJobHost;
class CredentialHost;
class EnvironmentHost;
class ImageHost;
class LocalHistoryHost;
class SavedChangeHost;
class ToolResultHost;
class UsageLedgerHost;

/// The host's roles. Asynchronous operations return tasks that own copies of
/// their arguments.
class DesktopHost {
 public:
  /// One implementation per role; several may be the same object.
  struct Roles {
    std::shared_ptr<ActionHost> actions;
    std::shared_ptr<AppLockHost> app_lock;
    std::shared_ptr<ChatIndexHost> chat_index;
    std::shared_ptr<CommandJobHost> command_jobs;
    std::shared_ptr<CredentialHost> credentials;
    std::shared_ptr<EnvironmentHost> environment;
    std::shared_ptr<ImageHost> images;
    std::shared_ptr<LocalHistoryHost> local_history;
    std::shared_ptr<SavedChangeHost> saved_changes;
    std::shared_ptr<ToolResultHost> tool_results;
    std::shared_ptr<UsageLedgerHost> usage;
  };

  /// Every role must be set.
  explicit DesktopHost(Roles roles) : roles_(std::move(roles)) {}

  /// A host whose every role is served by one object.
  template <class Host>
  static std::shared_ptr<DesktopHost> serving_all(const std::shared_ptr<Host>& host) {
    return std::make_shared<DesktopHost>(Roles{.actions = host,
                                               .app_lock = host,
                                               .chat_index = host,
                                               .command_jobs = host,
                                               .credentials = host,
                                               .environment = host,
                                               .images = host,
                                               .local_history = host,
                                               .saved_changes = host,
                                               .tool_results = host,
                                               .usage = host});
  }

  /// Host actions and the native services behind them.
  ActionHost& actions(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock("the host's actions role", where);
    return *roles_.actions;
  }
  /// The app lock and the front end's start-up step.
  AppLockHost& app_lock(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock("the host's app_lock role", where);
    return *roles_.app_lock;
  }
  /// The chat search index and the project memory.
  ChatIndexHost& chat_index(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock("the host's chat_index role", where);
    return *roles_.chat_index;
  }
  /// Command jobs that chats started.
  CommandJobHost& command_jobs(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock("the host's command_jobs role", where);
    return *roles_.command_jobs;
  }
  /// Stored provider keys and other credentials.
  CredentialHost& credentials(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock("the host's credentials role", where);
    return *roles_.credentials;
  }
  /// The machine the host runs on.
  EnvironmentHost& environment(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock("the host's environment role", where);
    return *roles_.environment;
  }
  /// The profile picture, chat images and attachments.
  ImageHost& images(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock("the host's images role", where);
    return *roles_.images;
  }
  /// Local history of project files.
  LocalHistoryHost& local_history(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock("the host's local_history role", where);
    return *roles_.local_history;
  }
  /// Saved texts of changes and activity details.
  SavedChangeHost& saved_changes(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock("the host's saved_changes role", where);
    return *roles_.saved_changes;
  }
  /// Tool results kept aside from chats.
  ToolResultHost& tool_results(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock("the host's tool_results role", where);
    return *roles_.tool_results;
  }
  /// The token usage ledger and account limits.
  UsageLedgerHost& usage(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock("the host's usage role", where);
    return *roles_.usage;
  }

 private:
  Roles roles_;
};

}  // namespace brackmoor::core
