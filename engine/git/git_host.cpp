/*
 * Builds the git service from the engine's parts and hands out what its callers need to run on it:
 * a gate permit and operations that can be cancelled. Each operation's token is linked to the
 * caller's and to the host's own, so cancelling the host token reaches the operations linked to
 * it.
 */
#include "engine/git/git_host.h"

#include "common/http/http_client.h"
#include "common/text/ids.h"
#include "common/text/time.h"

#include <utility>

namespace brackmoor::engine::git_unit {

namespace g = brackmoor::git;

common::Result<common::async::Permit> GitHost::take_git_action_gate() {
  // Does not wait: if no permit is free the caller gets an error at once.
  auto permit = gate_.try_acquire();
  if (!permit) return std::unexpected(common::CoreError::invalid(kWaitForGitChangesText));
  return std::move(*permit);
}

common::Result<GitOperation> GitHost::begin_git_operation(const common::async::CancellationToken& call) {
  if (closing_.load()) return std::unexpected(common::CoreError::invalid(kAppClosingText));
  auto host = host_token_.lock();
  return GitOperation(host->linked_child(call));
}

void GitHost::reset_git_cancellation() {
  common::async::CancellationToken old;
  {
    auto host = host_token_.lock();
    old = std::exchange(*host, common::async::CancellationToken());
  }
  // Cancelled after the lock is released, so whatever the cancellation sets off can take that lock
  // again.
  old.cancel(g::kGitCancelledText);
}

void GitHost::close_git_host() {
  closing_ = true;
  reset_git_cancellation();
  tokens_->clear();
}

common::Result<GitHostHandle> wire_git_service(GitWiring wiring) {
  if (!wiring.transport) {
    common::http::ClientOptions options;
    options.trust_store_reader = wiring.blocking_pool;
    auto client = common::http::Client::create(options);
    if (!client) return std::unexpected(common::CoreError::service(kGitNetworkingText));
    wiring.transport = std::move(*client);
  }
  // A relative path would be resolved against the process's current folder, so it is refused.
  if (wiring.executable && !wiring.executable->is_absolute()) {
    return std::unexpected(common::CoreError::invalid(kRelativeGitExecutableText));
  }
  g::WebHosts hosts;
  if (wiring.hosting) {
    // Unreadable hosting text does not stop the wiring: `hosts` keeps its default value.
    if (auto parsed = g::parse_git_hosting(*wiring.hosting)) {
      hosts = std::move(*parsed);
    } else if (wiring.log) {
      wiring.log("BRACKMOOR_GIT_HOSTING is not a JSON object of web hosts by kind; it is ignored.");
    }
  }
  // Shared by the settings, the service and the GitHost, so close_git_host clears the same store
  // the service uses.
  auto tokens = std::make_shared<EngineGitCredentialStore>(wiring.credentials, wiring.core_cell);
  auto settings = std::make_shared<EngineGitSettingsHost>(wiring.core_cell, tokens);
  g::GitServiceParts parts;
  parts.settings = settings;
  parts.credentials = tokens;
  parts.transport = std::move(wiring.transport);
  parts.process_runner = std::make_shared<EngineGitProcessRunner>(std::move(wiring.executable));
  parts.file_system = g::local_git_file_system(*wiring.blocking_pool);
  parts.approval = std::make_shared<EngineGitApprovalHost>();
  parts.new_id = [] { return common::text::new_uuid_v4(); };
  parts.now = [] { return common::text::now_rfc3339(); };
  parts.program = "git";
  parts.hooks_folder = wiring.data_dir / "git" / "empty-hooks";
  parts.web_hosts = std::move(hosts);
  return std::make_shared<GitHost>(g::build_git_service(std::move(parts)), std::move(settings), std::move(tokens),
                                   std::move(wiring.core_cell));
}

}  // namespace brackmoor::engine::git_unit
