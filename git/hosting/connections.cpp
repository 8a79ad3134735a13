#include "git/hosting/connections.h"

#include "common/async/timeouts.h"
#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "git/guards/guards.h"
#include "git/hosting/provider_api.h"
#include "git/operations/git_operation.h"
#include "git/process/git_command.h"
#include "git/process/git_environment.h"

#include <algorithm>
#include <utility>

namespace brackmoor::git {

namespace {

constexpr std::size_t kNameBytes = 80;
constexpr std::size_t kTokenBytes = 10'000;
constexpr std::size_t kIdBytes = 200;
constexpr auto kVersionProbeLimit = std::chrono::seconds(5);
constexpr std::size_t kVersionProbeBytes = 4096;

/// A token text wiped over its whole buffer when it goes.
struct WipedText {
  std::optional<std::string> text;
  WipedText() = default;
  explicit WipedText(std::optional<std::string> made) : text(std::move(made)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() {
    if (text) common::crypto::wipe_string(*text);
  }
};

void wipe(std::optional<std::string>& text) {
  if (text) common::crypto::wipe_string(*text);
}

/// Missing or null: none; a text: it; anything else: the failure.
std::expected<std::optional<std::string>, std::string> optional_text(const bj::object* arguments,
                                                                     std::string_view key) {
  const bj::value* value = arguments ? arguments->if_contains(key) : nullptr;
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(std::string(kConnectionDetailsText));
  return std::optional<std::string>(std::string(value->get_string()));
}

std::string trimmed_or_empty(const std::optional<std::string>& text) {
  return text ? std::string(common::text::trim(*text)) : std::string();
}

/// Whichever ends first: the save, or the bound (TimedOut).
common::async::Task<GitStatus> bounded_save(GitService& service, GitSettings settings,
                                            std::chrono::steady_clock::duration bound) {
  auto saved = co_await common::async::with_timeout(service.parts.settings->save_settings(std::move(settings)), bound);
  if (!saved) co_return std::unexpected(GitError::timed_out());
  co_return std::move(*saved);
}

std::string_view trim_spaces_and_dots(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" .");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" .") - first + 1);
}

}  // namespace

std::string_view provider_guide_page(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::GitHub: return "https://github.com/settings/personal-access-tokens";
    case ProviderKind::GitLab: return "https://gitlab.com/-/user_settings/personal_access_tokens";
    case ProviderKind::Bitbucket: return "https://id.atlassian.com/manage-profile/security/api-tokens";
    case ProviderKind::Azure: break;
  }
  return "https://learn.microsoft.com/azure/devops/organizations/accounts/use-personal-access-tokens-to-authenticate";
}

bj::array provider_choices(const WebHosts& hosts) {
  bj::array out;
  for (const ProviderKind kind : kProviderKinds) {
    bj::object choice;
    choice.emplace("id", provider_kind_text(kind));
    choice.emplace("name", provider_kind_name(kind));
    choice.emplace("host", hosts.of(kind));
    choice.emplace("guide", provider_guide_page(kind));
    out.emplace_back(std::move(choice));
  }
  return out;
}

bj::object public_connection_view(const ProviderConnection& connection, GitCredentialStore& store) {
  bj::object view = provider_connection_to_json(connection);
  // erase() puts the last key in the removed one's place, as views show it.
  if (auto found = view.find("encryptedKey"); found != view.end()) view.erase(found);
  view["hasKey"] = store.has_token(connection.id, connection.encrypted_key);
  return view;
}

bj::array public_connection_views(const std::vector<ProviderConnection>& connections, GitCredentialStore& store) {
  bj::array out;
  for (const auto& connection : connections) out.emplace_back(public_connection_view(connection, store));
  return out;
}

ConnectionInput::ConnectionInput(ConnectionInput&& other) noexcept
    : token(std::move(other.token)),
      kind(other.kind),
      id(std::move(other.id)),
      name(std::move(other.name)),
      email(std::move(other.email)),
      username(std::move(other.username)),
      organization(std::move(other.organization)),
      workspace(std::move(other.workspace)) {
  other.token.reset();
}

ConnectionInput::~ConnectionInput() { wipe(token); }

std::expected<ConnectionInput, std::string> parse_connection_input(bj::value& arguments) {
  ConnectionInput input;
  bj::object* object = arguments.if_object();
  if (object) {
    if (auto found = object->find("token"); found != object->end()) {
      bj::value taken = std::move(found->value());
      object->erase(found);
      if (taken.is_string()) {
        bj::string& text = taken.get_string();
        input.token.emplace(text.data(), text.size());
        common::crypto::wipe_bytes(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()));
      } else if (!taken.is_null()) {
        return std::unexpected(std::string(kEnterValidTokenText));
      }
    }
  }
  const bj::value* kind_value = object ? object->if_contains("kind") : nullptr;
  const auto kind = parse_provider_kind(kind_value && kind_value->is_string() ? std::string_view(kind_value->get_string())
                                                                              : std::string_view());
  const bj::value* id = object ? object->if_contains("id") : nullptr;
  if (id && !id->is_null()) {
    if (!id->is_string()) return std::unexpected(std::string(kConnectionDetailsText));
    if (!id->get_string().empty()) input.id = std::string(id->get_string());
  }
  if (!kind) return std::unexpected(std::string(kChooseProviderText));
  input.kind = *kind;
  const std::pair<const char*, std::optional<std::string>*> fields[] = {{"name", &input.name},
                                                                        {"email", &input.email},
                                                                        {"username", &input.username},
                                                                        {"organization", &input.organization},
                                                                        {"workspace", &input.workspace}};
  for (const auto& [key, slot] : fields) {
    auto read = optional_text(object, key);
    if (!read) return std::unexpected(std::move(read.error()));
    *slot = std::move(*read);
  }
  return input;
}

common::async::Task<GitResult<std::optional<std::string>>> store_credential_timed(
    GitService& service, std::string id, std::string_view token, std::chrono::steady_clock::duration bound) {
  auto stored = co_await common::async::with_timeout(
      service.parts.credentials->store_token(std::move(id), std::string(token)), bound);
  if (!stored) co_return std::unexpected(GitError::timed_out());
  if (!*stored) co_return git_failure(kSaveCredentialsText);
  co_return std::move(**stored);
}

common::async::Task<GitError> restore_after_failed_update(GitService& service, RestoreInput input,
                                                          ConnectBounds bounds) {
  bool failed = false;
  GitSettings working = *input.previous_settings;
  if (input.restore_credential) {
    const std::optional<std::string>& previous = *input.previous_token;
    if (previous) {
      auto stored = co_await store_credential_timed(service, input.id, *previous, bounds.store);
      if (!stored) {
        failed = true;
      } else {
        WipedText back;
        auto read = co_await service.parts.credentials->read_token(input.id);
        if (read) back.text = std::move(*read);
        if (!back.text || *back.text != *previous) failed = true;
        if (*stored) {
          for (auto& connection : working.providers) {
            if (connection.id == input.id) {
              connection.encrypted_key = **stored;
              break;
            }
          }
        }
      }
    } else {
      service.parts.credentials->forget_token(input.id);
      WipedText back;
      auto read = co_await service.parts.credentials->read_token(input.id);
      if (read) back.text = std::move(*read);
      if (back.text) failed = true;
    }
  }
  if (input.restore_settings) {
    auto saved = co_await bounded_save(service, std::move(working), bounds.save);
    if (!saved) failed = true;
  }
  if (failed) co_return GitError::failed(kRestoreText);
  co_return std::move(input.cause);
}

common::async::Task<GitResult<bj::object>> connect_provider(GitService& service, ConnectionInput input,
                                                            common::async::CancellationToken cancel,
                                                            ConnectBounds bounds) {
  auto permit = service.settings_lock.try_acquire();
  if (!permit) co_return git_failure(kWaitForSettingsText);
  if (cancel.is_cancelled()) co_return std::unexpected(GitError::cancelled());
  auto loaded = co_await service.parts.settings->load_settings();
  if (!loaded) co_return git_failure(kReadSettingsText);
  const GitSettings& settings = *loaded;
  const ProviderConnection* existing = nullptr;
  if (input.id) {
    auto found = std::find_if(settings.providers.begin(), settings.providers.end(),
                              [&](const ProviderConnection& saved) { return saved.id == *input.id; });
    if (found == settings.providers.end()) co_return git_failure(kConnectionNotFoundText);
    existing = &*found;
  }
  auto name = check_git_text(input.name ? std::string_view(*input.name) : provider_kind_name(input.kind),
                             "connection name", kNameBytes);
  if (!name) co_return std::unexpected(std::move(name.error()));
  ProviderConnection working;
  if (existing) {
    working = *existing;
  } else {
    working.id = "git-" + service.parts.new_id();
    working.kind = input.kind;
  }
  if (working.id.empty() || working.id.size() > kIdBytes || !is_slug_text(working.id)) {
    co_return git_failure(kConnectionIdText);
  }
  if (!existing && std::any_of(settings.providers.begin(), settings.providers.end(),
                               [&](const ProviderConnection& saved) { return saved.id == working.id; })) {
    co_return git_failure(kConnectionExistsText);
  }
  if (working.kind != input.kind) co_return git_failure(kProviderChangeText);
  working.name = std::move(*name);
  working.email = trimmed_or_empty(input.email);
  working.username = trimmed_or_empty(input.username);
  working.organization = trimmed_or_empty(input.organization);
  working.workspace = trimmed_or_empty(input.workspace);
  if (auto refused = check_provider_fields(working)) co_return git_failure(std::move(*refused));
  const bool given = input.token && !input.token->empty();
  const bool store_needed = given || !existing;

  WipedText previous;
  {
    auto read = co_await service.parts.credentials->read_token(working.id);
    if (!read) co_return git_failure(kReadSavedCredentialText);
    previous.text = std::move(*read);
  }
  if (!existing && (previous.text || service.parts.credentials->has_token(working.id, std::nullopt))) {
    co_return git_failure(kConnectionExistsText);
  }
  if (existing && store_needed && !previous.text &&
      (working.encrypted_key || service.parts.credentials->has_token(working.id, std::nullopt))) {
    co_return git_failure(kReplaceCredentialText);
  }
  WipedText verified;
  if (given) {
    auto checked = check_git_text(*input.token, "access token", kTokenBytes);
    if (!checked) co_return git_failure(kEnterValidTokenText);
    verified.text = std::move(*checked);
  } else if (previous.text && !previous.text->empty()) {
    verified.text = *previous.text;
  } else {
    co_return git_failure(kEnterTokenText);
  }

  auto answer = co_await provider_get_json(service, working, *verified.text,
                                           std::string(provider_verify_route(working.kind)), cancel);
  if (!answer) co_return std::unexpected(map_verify_error(std::move(answer.error())));
  working.account = verified_account_text(working, *answer);
  working.verified_at = service.parts.now();
  if (cancel.is_cancelled()) co_return std::unexpected(GitError::cancelled());

  const std::string id = working.id;
  auto restore = [&](GitError cause, bool credential, bool saved_settings) {
    return restore_after_failed_update(service,
                                       RestoreInput{.cause = std::move(cause),
                                                    .previous_settings = &settings,
                                                    .id = id,
                                                    .previous_token = &previous.text,
                                                    .restore_credential = credential,
                                                    .restore_settings = saved_settings},
                                       bounds);
  };
  std::optional<std::string> new_key = working.encrypted_key;
  if (store_needed) {
    if (cancel.is_cancelled()) co_return std::unexpected(co_await restore(GitError::cancelled(), true, false));
    auto stored = co_await store_credential_timed(service, working.id, *verified.text, bounds.store);
    if (cancel.is_cancelled()) co_return std::unexpected(co_await restore(GitError::cancelled(), true, false));
    if (!stored) co_return std::unexpected(co_await restore(std::move(stored.error()), true, false));
    new_key = std::move(*stored);
  }
  {
    WipedText back;
    auto read = co_await service.parts.credentials->read_token(working.id);
    if (read) back.text = std::move(*read);
    if (!back.text || *back.text != *verified.text) {
      co_return std::unexpected(co_await restore(GitError::failed(kRetainTokenText), store_needed, false));
    }
  }
  working.encrypted_key = std::move(new_key);
  GitSettings updated = settings;
  std::erase_if(updated.providers, [&](const ProviderConnection& saved) { return saved.id == id; });
  updated.providers.push_back(std::move(working));
  if (cancel.is_cancelled()) co_return std::unexpected(co_await restore(GitError::cancelled(), store_needed, true));
  auto saved = co_await bounded_save(service, std::move(updated), bounds.save);
  if (cancel.is_cancelled()) co_return std::unexpected(co_await restore(GitError::cancelled(), store_needed, true));
  if (!saved) {
    GitError cause = saved.error().kind == GitError::Kind::TimedOut ? GitError::timed_out()
                                                                     : GitError::failed(kSaveSettingsText);
    co_return std::unexpected(co_await restore(std::move(cause), store_needed, true));
  }
  permit.reset();
  co_return co_await build_git_state(service);
}

common::async::Task<GitResult<bj::object>> remove_connection(GitService& service, std::string id) {
  auto permit = service.settings_lock.try_acquire();
  if (!permit) co_return git_failure(kWaitForSettingsText);
  auto loaded = co_await service.parts.settings->load_settings();
  if (!loaded) co_return git_failure(kReadSettingsText);
  GitSettings settings = std::move(*loaded);
  if (std::none_of(settings.providers.begin(), settings.providers.end(),
                   [&](const ProviderConnection& saved) { return saved.id == id; })) {
    co_return git_failure(kConnectionNotFoundText);
  }
  std::erase_if(settings.providers, [&](const ProviderConnection& saved) { return saved.id == id; });
  if (settings.providers.empty()) settings.enabled = false;
  if (!co_await service.parts.settings->save_settings_unlinking(std::move(settings), id)) {
    co_return git_failure(kRemoveLinksText);
  }
  service.parts.credentials->forget_token(id);
  permit.reset();
  co_return co_await build_git_state(service);
}

common::async::Task<bj::object> build_git_state(GitService& service) {
  auto loaded = co_await service.parts.settings->load_settings();
  GitSettings settings = loaded ? std::move(*loaded) : GitSettings{};
  bj::array views = public_connection_views(settings.providers, *service.parts.credentials);
  std::string version;
  if (service.parts.process_runner) {
    GitProcessRequest probe;
    probe.program = service.parts.program;
    probe.arguments.emplace_back("--version");
    probe.working_folder = ".";
    probe.time_limit = kVersionProbeLimit;
    probe.environment = git_child_environment();
    probe.output_limit = kVersionProbeBytes;
    auto ran = co_await service.parts.process_runner->run(std::move(probe), common::async::CancellationToken());
    if (ran) version = std::string(common::text::trim(common::text::to_valid_utf8_lossy(ran->stdout_bytes)));
  }
  co_return git_state_to_json(settings.enabled, settings.identity, std::move(views), version,
                              service.parts.credentials->storage_label(), provider_choices(service.parts.web_hosts));
}

common::async::Task<GitResult<bj::object>> list_repositories(GitService& service, std::string provider_id,
                                                             common::async::CancellationToken cancel) {
  auto settings = co_await load_git_settings(service);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  if (auto on = require_git_enabled(*settings); !on) co_return std::unexpected(std::move(on.error()));
  auto credential = co_await verified_provider_credential(service, std::move(provider_id));
  if (!credential) co_return std::unexpected(std::move(credential.error()));
  auto answer = co_await provider_get_json(service, credential->connection, credential->token,
                                           provider_listing_route(credential->connection), std::move(cancel));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return repository_list_to_json(map_repository_listing(credential->connection, *answer, service.parts.web_hosts),
                                    kListingLimit);
}

common::async::Task<GitResult<ClonedProject>> clone_into_new_folder(GitService& service, CloneRequest request,
                                                                    common::async::CancellationToken cancel) {
  auto settings = co_await load_git_settings(service);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  if (auto on = require_git_enabled(*settings); !on) co_return std::unexpected(std::move(on.error()));
  std::optional<ProviderConnection> connection;
  {
    auto credential = co_await verified_provider_credential(service, request.provider_id);
    if (!credential) co_return std::unexpected(std::move(credential.error()));
    connection = credential->connection;
  }
  auto url = check_repository_url(request.url, *connection, service.parts.web_hosts);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto name = check_git_text(request.name, "new folder name", 100);
  if (!name) co_return std::unexpected(std::move(name.error()));
  const std::string_view plain = trim_spaces_and_dots(*name);
  // ".git" would clone into the parent folder's own repository folder.
  if (*name == "." || *name == ".." || *name == ".git" || !is_folder_name_text(*name) || name->back() == ' ' ||
      name->back() == '.' || plain.empty()) {
    co_return git_failure(kSimpleFolderText);
  }
  auto parent = co_await service.parts.file_system->canonicalize_path(request.parent);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  auto parent_kind = co_await service.parts.file_system->inspect_path(*parent);
  if (!parent_kind) co_return std::unexpected(std::move(parent_kind.error()));
  if (*parent_kind != PathKind::Directory) co_return git_failure(kParentFolderText);
  const std::filesystem::path target = *parent / *name;
  auto hold = co_await wait_for_repository_lock(service, target, cancel);
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  if (cancel.is_cancelled()) co_return std::unexpected(GitError::cancelled());
  auto there = co_await service.parts.file_system->inspect_path(target);
  if (!there) co_return std::unexpected(std::move(there.error()));
  if (*there) co_return git_failure(kExistingFolderText);
  std::vector<std::string> arguments{"clone", "--no-recurse-submodules", "--", *url, target.string()};
  auto cloned = co_await run_git_command(service, *parent, std::move(arguments), *connection, *url, cancel);
  if (!cloned) co_return std::unexpected(std::move(cloned.error()));
  if (cancel.is_cancelled()) co_return std::unexpected(GitError::cancelled());
  auto added = co_await service.parts.settings->add_provider_project(target.string(), *name, connection->id);
  if (!added) co_return std::unexpected(std::move(added.error()));
  co_return ClonedProject{.path = target, .name = std::move(*name), .provider_id = connection->id};
}

}  // namespace brackmoor::git
