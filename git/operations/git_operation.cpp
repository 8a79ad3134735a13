/*
 * Carries out one Git action on a project folder, from loose JSON arguments to the output of the
 * command. Parsing checks only types; run_git_operation then goes through settings, credential,
 * access and approval, takes the repository lock, checks the repository and only then builds and
 * runs the command. The order matters: refusals that need no user come before the question, and
 * the question comes before the lock. Failures travel as returned values, and the first one ends
 * the operation. Only fetch, pull and push hand a connection and a remote URL to the runner.
 */
#include "git/operations/git_operation.h"

#include "common/async/run_until_cancelled.h"
#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "git/guards/guards.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <utility>

namespace brackmoor::git {

namespace fs = std::filesystem;
using common::async::Task;

namespace {

// Inclusive: 100 paths are accepted, and 101 refuse the whole request instead of being cut.
constexpr std::size_t kMaxRequestPaths = 100;
// This and the two author limits apply when a commit is built, not during parsing, so a long
// message sent along with another action is not looked at.
constexpr std::size_t kMaxMessageBytes = 4000;
constexpr std::size_t kMaxAuthorNameBytes = 100;
constexpr std::size_t kMaxAuthorEmailBytes = 254;

// These two lists decide which actions exist. A new action needs an entry here and its own branch
// in run_git_operation, because the last else there handles whatever is left as a network action
// and ends in push.
constexpr std::array<std::string_view, 5> kReadingActions = {"status", "diff", "log", "branches", "remote"};
// fetch counts as changing, so a project with read access is refused it.
constexpr std::array<std::string_view, 10> kChangingActions = {"init",  "set_remote", "branch", "checkout", "stage",
                                                               "unstage", "commit",   "fetch",  "pull",     "push"};

// The comparison is exact, so "Status" does not match "status".
bool one_of(std::string_view action, const auto& list) {
  for (const auto name : list) {
    if (name == action) return true;
  }
  return false;
}

// Missing, null and empty text all come back as an empty optional; only a value of another type is
// an error. A null object behaves as if the key were missing. So {"url":""} parses, and set_remote
// later asks for a URL.
common::Result<std::optional<std::string>> optional_text(const bj::object* object, std::string_view key) {
  const bj::value* value = object ? object->if_contains(key) : nullptr;
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(common::CoreError::invalid(kInvalidGitActionText));
  if (value->get_string().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(value->get_string()));
}

// Callers end the head with "--", so git reads a path such as "-f" as a file and not as an option.
std::vector<std::string> with_paths(std::vector<std::string> head, const std::vector<std::string>& paths) {
  for (const auto& path : paths) head.push_back(path);
  return head;
}

/// The remote URL a fetch, pull or push talks to: every listed URL must be
/// the connection's, the first of the fetch or push listing is used.
Task<GitResult<std::string>> chosen_remote(GitService& service, const fs::path& folder, const std::string& action,
                                           const ProviderConnection& connection,
                                           common::async::CancellationToken cancel) {
  std::string chosen;
  // Both listings are checked whatever the action, so a push URL that belongs elsewhere stops a
  // fetch as well.
  for (const bool push_listing : {false, true}) {
    std::vector<std::string> arguments = {"remote", "get-url"};
    if (push_listing) arguments.emplace_back("--push");
    arguments.emplace_back("--all");
    arguments.emplace_back("origin");
    auto listed = co_await run_git_command(service, folder, std::move(arguments), std::nullopt, std::nullopt, cancel);
    if (!listed) co_return std::unexpected(listed.error());
    auto lines = nonempty_output_lines(listed->raw_stdout);
    if (!lines) co_return std::unexpected(lines.error());
    for (const auto& line : *lines) {
      // Only the verdict is used here; the URL returned at the end is the line as git listed it.
      if (auto url = check_repository_url(line, connection, service.parts.web_hosts); !url) {
        co_return std::unexpected(url.error());
      }
    }
    // True on the first pass for fetch and pull, and on the second for push. front() needs at
    // least one line in a listing that succeeded.
    if (push_listing == (action == "push")) chosen = lines->front();
  }
  co_return chosen;
}

}  // namespace

VerifiedCredential::VerifiedCredential(ProviderConnection made, std::string secret)
    : connection(std::move(made)), token(std::move(secret)) {}

// Moving a short string copies its characters and may leave them behind, so the source is wiped
// explicitly.
VerifiedCredential::VerifiedCredential(VerifiedCredential&& other) noexcept
    : connection(std::move(other.connection)), token(std::move(other.token)) {
  common::crypto::wipe_string(other.token);
}

// Covers the early returns too, since a coroutine's locals are destroyed on each of them.
VerifiedCredential::~VerifiedCredential() { common::crypto::wipe_string(token); }

// Arguments that are not an object leave the pointer null and give a request with its defaults,
// not an error. Whether the action exists, or lacks a URL or branch it needs, is decided in
// run_git_operation.
common::Result<GitOperationRequest> parse_git_operation_request(const bj::value& arguments) {
  const bj::object* object = arguments.if_object();
  const auto invalid = [] { return std::unexpected(common::CoreError::invalid(kInvalidGitActionText)); };
  GitOperationRequest request;
  if (const bj::value* paths = object ? object->if_contains("paths") : nullptr; paths && !paths->is_null()) {
    const bj::array* list = paths->if_array();
    if (!list || list->size() > kMaxRequestPaths) return invalid();
    for (const auto& entry : *list) {
      if (!entry.is_string()) return invalid();
      request.paths.emplace_back(entry.get_string());
    }
  }
  if (const bj::value* staged = object ? object->if_contains("staged") : nullptr; staged && !staged->is_null()) {
    if (!staged->is_bool()) return invalid();
    request.staged = staged->get_bool();
  }
  auto action = optional_text(object, "action");
  if (!action) return std::unexpected(action.error());
  // A missing action keeps the default of the field, which is a plain string, unlike url, branch
  // and message, which stay optional.
  if (*action) request.action = std::move(**action);
  auto url = optional_text(object, "url");
  if (!url) return std::unexpected(url.error());
  auto branch = optional_text(object, "branch");
  if (!branch) return std::unexpected(branch.error());
  auto message = optional_text(object, "message");
  if (!message) return std::unexpected(message.error());
  request.url = std::move(*url);
  request.branch = std::move(*branch);
  request.message = std::move(*message);
  return request;
}

Task<GitResult<GitSettings>> load_git_settings(GitService& service) { return service.parts.settings->load_settings(); }

// Finds the connection and pairs it with its stored token. An unknown id, a connection not yet
// verified, a missing token and an empty one all give the same request to configure the provider;
// failures to read settings or token are passed on as they are.
Task<GitResult<VerifiedCredential>> verified_provider_credential(GitService& service, std::string connection_id) {
  auto settings = co_await load_git_settings(service);
  if (!settings) co_return std::unexpected(settings.error());
  // Points into settings, which lives in this coroutine's frame and so outlasts the wait for the
  // token.
  const ProviderConnection* found = nullptr;
  for (const auto& connection : settings->providers) {
    // With duplicate ids the first connection wins.
    if (connection.id == connection_id) {
      found = &connection;
      break;
    }
  }
  if (!found || !found->verified_at || found->verified_at->empty()) co_return git_failure(kConfigureProviderText);
  auto token = co_await service.parts.credentials->read_token(found->id);
  if (!token) co_return std::unexpected(token.error());
  // The outer result reports a failed read, the inner optional that no token is stored.
  if (!*token) co_return git_failure(kConfigureProviderText);
  VerifiedCredential verified(*found, std::move(**token));
  common::crypto::wipe_string(**token);  // a short token is copied, not moved
  if (verified.token.empty()) co_return git_failure(kConfigureProviderText);
  co_return std::move(verified);
}

GitStatus require_git_enabled(const GitSettings& settings) {
  if (!settings.enabled) return git_failure(kGitOffText);
  return {};
}

// This helper and the next two turn a missing value into the text telling the user what to supply.
// As parsing maps empty text to missing, an empty url or branch is caught here too.
GitResult<std::string> require_provider_id(const std::optional<std::string>& id) {
  if (!id) return git_failure(kConfigureProviderText);
  return *id;
}

GitResult<std::string> require_repository_url(const std::optional<std::string>& url) {
  if (!url) return git_failure(kEnterRepositoryUrlText);
  return *url;
}

GitResult<std::string> require_branch_name(const std::optional<std::string>& branch) {
  if (!branch) return git_failure(kEnterBranchNameText);
  return *branch;
}

Task<GitResult<common::async::KeyedLocks::Hold>> wait_for_repository_lock(GitService& service, const fs::path& folder,
                                                                         common::async::CancellationToken cancel) {
  // The caller passes the canonical path, so two spellings of one folder wait for the same lock.
  // An empty result means cancellation came before the lock was granted.
  auto held = co_await common::async::run_until_cancelled(cancel, service.repository_locks.acquire(path_key(folder)));
  if (!held) co_return std::unexpected(GitError::cancelled());
  co_return std::move(*held);
}

// Handle, request and context are taken by value, so they stay alive in the coroutine frame while
// it is suspended.
Task<GitResult<GitActionReply>> run_git_operation(GitServiceHandle service, GitOperationRequest request,
                                                  GitProjectContext context) {
  auto& parts = service->parts;
  auto settings = co_await load_git_settings(*service);
  if (!settings) co_return std::unexpected(settings.error());
  if (auto enabled = require_git_enabled(*settings); !enabled) co_return std::unexpected(enabled.error());
  auto provider_id = require_provider_id(context.git_provider_id);
  if (!provider_id) co_return std::unexpected(provider_id.error());
  // Required for local actions such as status as well: without a verified provider nothing runs.
  auto verified = co_await verified_provider_credential(*service, *provider_id);
  if (!verified) co_return std::unexpected(verified.error());
  // Only the connection is needed from here on; the token read again by the
  // runner goes straight into the one command that sends it.
  common::crypto::wipe_string(verified->token);
  const ProviderConnection& connection = verified->connection;

  const std::string& action = request.action;
  const bool changes = one_of(action, kChangingActions);
  // Comes before the approval step, so the user is not asked about an action that does not exist.
  if (!changes && !one_of(action, kReadingActions)) co_return git_failure(kUnknownGitActionText);
  // Holds even for a pre-approved operation, as pre-approval only skips the question below.
  if (context.access == "read" && changes) co_return git_failure(kReadOnlyProjectText);

  // With full access a commit runs unasked but a push still asks. With any other access that gets
  // this far, each changing action asks. Reading actions do not ask, and pre-approval removes the
  // question in all cases.
  const bool asks = changes && !context.pre_approved && (context.access != "full" || action == "push");
  if (asks) {
    // A folder name on disk may hold bytes that are not valid UTF-8, so the shown path is
    // converted, with losses if need be.
    GitApprovalRequest question{.title = "Git: " + action,
                                .detail = action == "push" ? kPushDetailText : kModifyDetailText,
                                .path = common::text::to_valid_utf8_lossy(context.folder.string()),
                                .chat_id = context.chat_id};
    // Asked before the lock is taken, so an unanswered question does not hold up other work on the
    // same repository.
    auto answer = co_await common::async::run_until_cancelled(
        context.cancellation,
        parts.approval->request_git_approval(std::move(question), context.cancellation, context.tool_scope));
    // An empty outer value means cancelled while waiting; a false answer means the user declined.
    if (!answer) co_return std::unexpected(GitError::cancelled());
    if (!*answer) co_return git_failure(kUserDeclinedText);
  }

  // The canonical path serves the lock, the root comparison and the path checks, while the
  // commands run in the folder as it was given.
  auto canonical = co_await parts.file_system->canonicalize_path(context.folder);
  if (!canonical) co_return std::unexpected(canonical.error());
  auto kind = co_await parts.file_system->inspect_path(*canonical);
  if (!kind) co_return std::unexpected(kind.error());
  // The kind is empty when nothing exists at the path; that compares unequal as well, so a missing
  // folder is refused here.
  if (*kind != PathKind::Directory) co_return git_failure(kProjectFolderUnavailableText);

  auto held = co_await wait_for_repository_lock(*service, *canonical, context.cancellation);
  if (!held) co_return std::unexpected(held.error());
  // Cancellation can arrive just as the lock is granted, so it is checked once more before git
  // starts.
  if (context.cancellation.is_cancelled()) co_return std::unexpected(GitError::cancelled());

  const fs::path& folder = context.folder;
  const auto& cancel = context.cancellation;
  // For commands that need no remote: the two empty arguments mean no connection and no URL are
  // passed.
  const auto plain = [&](std::vector<std::string> arguments) {
    return run_git_command(*service, folder, std::move(arguments), std::nullopt, std::nullopt, cancel);
  };

  if (action == "init") {
    auto metadata = co_await parts.file_system->inspect_path(*canonical / ".git");
    if (!metadata) co_return std::unexpected(metadata.error());
    // Anything named .git refuses init, be it a directory or the plain file that linked worktrees
    // use.
    if (*metadata) co_return git_failure(kHasGitMetadataText);
  } else {
    std::vector<std::string> top_arguments = {"rev-parse", "--show-toplevel"};
    auto top = co_await plain(std::move(top_arguments));
    if (!top) co_return std::unexpected(top.error());
    // The raw line is the path: a folder whose name holds two spaces must
    // come back as it is, not as the shown text with its spaces joined.
    std::string line = std::move(top->raw_stdout);
    if (line.ends_with('\n')) line.pop_back();
    auto top_canonical = co_await parts.file_system->canonicalize_path(line);
    if (!top_canonical) co_return std::unexpected(top_canonical.error());
    // git reports the top of the enclosing repository. For a project in /work/app inside a
    // repository at /work it answers /work, which is refused, so an action cannot spill over into
    // the larger repository.
    if (!same_path(*top_canonical, *canonical)) co_return git_failure(kOpenRepositoryRootText);
    // NUL separators keep a value with a line break in one piece, and --no-includes limits the
    // listing to the repository's own file. The check comes before the requested command, which
    // would act on these settings.
    std::vector<std::string> listing_arguments = {"config", "--local", "--no-includes", "--null", "--list"};
    auto listing = co_await plain(std::move(listing_arguments));
    if (!listing) co_return std::unexpected(listing.error());
    if (auto safe = check_repository_config(listing->raw_stdout); !safe) co_return std::unexpected(safe.error());
  }

  std::vector<std::string> arguments;
  std::optional<std::string> remote;
  if (action == "status") {
    arguments = {"status", "--short", "--branch"};
  } else if (action == "diff") {
    // The two flags keep git from running external diff or text conversion programs that
    // configuration could name. The closing "--" has no paths after it, so request.paths does not
    // narrow the diff.
    arguments = {"diff", "--no-ext-diff", "--no-textconv"};
    if (request.staged) arguments.emplace_back("--cached");
    arguments.emplace_back("--");
  } else if (action == "log") {
    arguments = {"log", "-20", "--oneline", "--decorate"};
  } else if (action == "branches") {
    arguments = {"branch", "--list"};
  } else if (action == "remote") {
    arguments = {"remote", "-v"};
  } else if (action == "init") {
    // Naming the branch makes the result independent of the machine's default.
    arguments = {"init", "--initial-branch=main"};
  } else if (action == "set_remote") {
    auto url = require_repository_url(request.url);
    if (!url) co_return std::unexpected(url.error());
    auto clean = check_repository_url(*url, connection, parts.web_hosts);
    if (!clean) co_return std::unexpected(clean.error());
    // Stores the checked form of the URL. git refuses to add a remote that exists, so this does
    // not replace an existing origin.
    arguments = {"remote", "add", "origin", std::move(*clean)};
  } else if (action == "branch" || action == "checkout") {
    auto given = require_branch_name(request.branch);
    if (!given) co_return std::unexpected(given.error());
    auto name = check_branch_name(*given);
    if (!name) co_return std::unexpected(name.error());
    // The name has to pass the local rules first and then git's own, before a command that
    // switches branches gets it.
    std::vector<std::string> confirm_arguments = {"check-ref-format", "--branch", *name};
    if (auto confirmed = co_await plain(std::move(confirm_arguments)); !confirmed) {
      co_return std::unexpected(confirmed.error());
    }
    arguments = {"switch"};
    // With -c the branch is created and then entered; without it, it must be one git can already
    // switch to.
    if (action == "branch") arguments.emplace_back("-c");
    arguments.push_back(std::move(*name));
  } else if (action == "stage" || action == "unstage" || action == "commit") {
    // The list itself is checked before the file system is touched, and the walk then follows the
    // paths from the canonical folder.
    if (auto listed = check_file_paths(request.paths); !listed) co_return std::unexpected(listed.error());
    if (auto walked = co_await check_project_paths(*parts.file_system, *canonical, request.paths); !walked) {
      co_return std::unexpected(walked.error());
    }
    if (action == "stage") {
      arguments = with_paths({"add", "--"}, request.paths);
    } else if (action == "unstage") {
      // Resets only the index entries; the files in the working tree keep their content.
      arguments = with_paths({"restore", "--staged", "--"}, request.paths);
    } else {
      // A missing message is treated as empty text and left to the check to judge.
      auto message = check_git_text(request.message.value_or(""), "commit message", kMaxMessageBytes);
      if (!message) co_return std::unexpected(message.error());
      auto name = check_git_text(settings->identity.name, "Git author name", kMaxAuthorNameBytes);
      if (!name) co_return std::unexpected(name.error());
      auto email = check_git_text(settings->identity.email, "Git author email", kMaxAuthorEmailBytes);
      if (!email) co_return std::unexpected(email.error());
      // The identity is passed with -c for this one command, so the repository's configuration is
      // not written. --only commits the listed paths and leaves other staged changes out.
      arguments = with_paths({"-c", "user.name=" + *name, "-c", "user.email=" + *email, "commit", "--only", "-m",
                              *message, "--"},
                             request.paths);
    }
  } else {
    auto url = co_await chosen_remote(*service, folder, action, connection, cancel);
    if (!url) co_return std::unexpected(url.error());
    remote = std::move(*url);
    if (action == "fetch") {
      arguments = {"fetch", "--no-recurse-submodules", "origin"};
    } else if (action == "pull") {
      // With --ff-only a diverged branch makes the pull fail instead of creating a merge commit.
      arguments = {"pull", "--ff-only", "--no-recurse-submodules", "origin"};
    } else {
      // HEAD pushes the current branch to one of the same name, and --set-upstream records it as
      // the branch to track.
      arguments = {"push", "--set-upstream", "origin", "HEAD"};
    }
  }

  // Connection and remote are set together or not at all, so a local command carries neither.
  std::optional<ProviderConnection> authorized;
  if (remote) authorized = connection;
  // The lock is still held here, as its Hold lives until the coroutine ends.
  auto ran = co_await run_git_command(*service, folder, std::move(arguments), std::move(authorized), std::move(remote),
                                      cancel);
  if (!ran) co_return std::unexpected(ran.error());
  // The error stream is returned on success too, because git writes much of its fetch and push
  // report there.
  co_return GitActionReply{request.action, std::move(ran->shown.stdout_text), std::move(ran->shown.stderr_text)};
}

}  // namespace brackmoor::git
