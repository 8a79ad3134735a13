/*
 * Runs the desktop actions that reach outside the engine: detecting and connecting local
 * providers, and opening guides, project outputs, attachment copies and sign-in pages in other
 * applications. A call is looked up by name in a table and goes through run_platform_step, which
 * checks the lock and the scope, ties a cancel flag to both the request and the service's closing,
 * runs the step and checks again before a success leaves. Steps borrow the service, arguments and
 * context from that frame. File checks and copies run on the blocking pool, while dialogs and
 * launches are requests to the host.
 */
#include "engine/platform/platform_actions.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "app-core/core/requests.h"
#include "app-core/records/provider.h"
#include "common/async/offload.h"
#include "common/json/json.h"
#include "common/os/files.h"
#include "common/os/owned_file.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "engine/provider_runtime/provider_turn_records.h"
#include "platform/apps/launch_arguments.h"
#include "platform/setup/setup_detection.h"
#include "platform/setup/setup_records.h"
#include "providers/claude_cli/claude_detection.h"
#include "providers/codex/codex_sign_in_url.h"
#include "providers/discovery/model_discovery.h"
#include "services/lock/app_lock.h"

#include <boost/json/array.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace brackmoor::engine::platform_unit {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::CoreError;
using common::Status;
using platform::CancelFlag;
using platform::OperationError;

namespace {

// Checked against the content of the record before anything is written, and against the size of a
// copy that already lies on disk.
constexpr std::size_t kMostAttachmentCopyBytes = 2'000'000;
// Counted in Unicode scalars, not bytes, so a name in a non-Latin script may take more bytes than
// this.
constexpr std::size_t kMostCopyNameCharacters = 160;
constexpr const char* kCopyFolder = "open-with-copies";
// A copy is written under this, a new UUID and ".tmp", then renamed.
constexpr std::string_view kCopyTempPrefix = ".brackmoor-copy-";
// The writer builds temporary names from this prefix and suffix and remove_leftover_copy_writes
// recognises them by the same two, so a change has to reach both.
constexpr std::string_view kCopyTempSuffix = ".tmp";
constexpr const char* kInvalidSignInText = "Invalid native sign-in URL.";
constexpr const char* kOnlyApprovedText = "Only host-approved HTTPS sign-in URLs can be opened.";

// The four guide pages.
std::optional<std::string_view> setup_guide_page(std::string_view id) {
  // The id only chooses among fixed addresses, so no text from the arguments ends up in the
  // address that is opened.
  if (id == "codex") return "https://developers.openai.com/codex/cli";
  if (id == "ollama") return "https://ollama.com/download";
  if (id == "zeredazad") return "https://zeredazad.com/";
  if (id == "claude-code") return providers::kClaudeInstallationUrl;
  return std::nullopt;
}

// A cancellation keeps its own kind, so callers can tell a stopped request from a failed one.
// Other kinds become service errors with the operation's text.
CoreError operation_failure(const OperationError& error) {
  if (error.kind == platform::OperationErrorKind::Cancelled) return CoreError::cancelled("Cancelled.");
  return CoreError::service(platform::operation_error_text(error));
}

// A service without a locked callback counts as unlocked.
Status ensure_unlocked(const PlatformService& service) {
  if (service.locked && service.locked())
    return std::unexpected(CoreError::service(std::string(services::kAppLockedText)));
  return {};
}

// The checks every action makes at its start and before it answers.
Status action_open(const PlatformService& service, const core::CancelHandle& scope) {
  // The lock is asked first, so a request that was cancelled while the app is locked answers with
  // the lock's text.
  if (auto unlocked = ensure_unlocked(service); !unlocked) return unlocked;
  return core::ensure_not_cancelled(scope);
}

std::string text_argument(const bj::object& args, std::string_view key) {
  return std::string(common::json::text_member(args, key));
}

// Only a JSON true counts. A missing key, the number 1 or the string "true" all give false.
bool flag_argument(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  return value && value->is_bool() && value->get_bool();
}

core::HostActionOutcome answer(bj::value value) {
  return core::HostActionOutcome{.value = std::move(value), .effects = {}};
}

// ----- setup -----

struct DetectionRun {
  // The providers travel with the discovery, so setup_connect matches its id against the same list
  // that the detection was given.
  platform::SetupDiscovery discovery;
  std::vector<core::Provider> providers;
};

// Builds the detection's context from the core's providers, the user's environment and the lock.
// The service is borrowed by reference, which holds because run_platform_step keeps its shared
// pointer until the step has finished.
Task<Result<DetectionRun>> detection_run(PlatformService& service, CancelFlag flag) {
  auto core = core::application_core(service.core_cell);
  if (!core) co_return std::unexpected(std::move(core.error()));
  core::SetupProvidersView view = core::setup_providers_view(**core);
  platform::SetupContext context;
  for (const core::Provider& provider : view.providers) {
    platform::ProviderSummary summary;
    summary.kind = provider.kind;
    // An empty string in the record means that nothing was set, so the optional stays empty
    // instead of holding an empty text or path.
    if (!provider.protocol.empty()) summary.protocol = provider.protocol;
    if (!provider.mode.empty()) summary.mode = provider.mode;
    if (!provider.command.empty()) summary.command = fs::path(provider.command);
    context.providers.push_back(std::move(summary));
  }
  const platform::AppDiscovery editors = platform::new_app_discovery(false);
  context.home = editors.home;
  context.path = editors.variable("PATH").value_or("");
  context.native_claude_enabled = view.native_claude_enabled;
  context.local_service_bearer = service.local_service_bearer;
  // The callback is copied into the lambda, so the context moved into the detection keeps no
  // reference to the service. It returns the lock's text while the app is locked and nothing
  // otherwise.
  context.app_lock = [locked = service.locked]() -> std::optional<std::string> {
    if (locked && locked()) return std::string(services::kAppLockedText);
    return std::nullopt;
  };
  auto detecting = platform::detect_local_setup(std::move(context), platform::kSetupProbeLimit, std::move(flag));
  auto detected = co_await std::move(detecting);
  if (!detected) co_return std::unexpected(operation_failure(detected.error()));
  co_return DetectionRun{.discovery = std::move(*detected), .providers = std::move(view.providers)};
}

// "http" or "https" on exactly localhost or 127.0.0.1, port 11434 written, path "/".
bool is_local_ollama_url(std::string_view text) {
  // The comparison is strict on purpose of matching one fixed endpoint: an address with no port,
  // with a path such as /v1, or with a query does not count, nor does another machine's Ollama.
  auto url = common::url::parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) return false;
  if (*url->host != "localhost" && *url->host != "127.0.0.1") return false;
  return url->port == 11434 && url->path == "/" && !url->query && !url->fragment;
}

// Returns the first match, or null. The pointer leads into the given vector, so it is valid only
// while that vector lives unchanged. An Ollama provider at another address is passed over, which
// lets setup_connect go on to add the local one.
const core::Provider* configured_provider(const std::vector<core::Provider>& providers, std::string_view id) {
  for (const core::Provider& provider : providers) {
    if (provider.kind != id) continue;
    if (id == "ollama" && !is_local_ollama_url(provider.url)) continue;
    return &provider;
  }
  return nullptr;
}

// The discovered models with the preferred one first, the others in order.
void sort_preferred_model_first(std::vector<bj::object>& models, const std::optional<std::string>& preferred) {
  // The predicate holds only when a is preferred and b is not, which keeps it a strict ordering
  // even if two models share the id. With the models a, b, c and b preferred the result is b, a,
  // c. An id that is not in the list changes nothing.
  if (!preferred) return;
  std::stable_sort(models.begin(), models.end(), [&](const bj::object& a, const bj::object& b) {
    const auto is_preferred = [&](const bj::object& model) {
      const bj::value* id = model.if_contains("id");
      return id && id->is_string() && id->get_string() == *preferred;
    };
    return is_preferred(a) && !is_preferred(b);
  });
}

Task<Result<core::HostActionOutcome>> setup_detect(PlatformService& service, core::CancelHandle scope,
                                                   CancelFlag flag) {
  auto running = detection_run(service, std::move(flag));
  auto run = co_await std::move(running);
  if (!run) co_return std::unexpected(std::move(run.error()));
  if (auto open = action_open(service, scope); !open) co_return std::unexpected(std::move(open.error()));
  co_return answer(platform::serialize_setup_discovery(run->discovery));
}

// Has three ways to end: a provider already configured answers with the current state and its id,
// an id other than ollama answers with a draft, and Ollama is validated, asked for its models and
// returned as effects to save.
Task<Result<core::HostActionOutcome>> setup_connect(PlatformService& service, const bj::object& args,
                                                    core::CancelHandle scope, CancelFlag flag) {
  auto running = detection_run(service, std::move(flag));
  auto run = co_await std::move(running);
  if (!run) co_return std::unexpected(std::move(run.error()));
  // The detection took time, so the lock and the scope are checked again before the core's state
  // is read or a provider is prepared for saving.
  if (auto open = action_open(service, scope); !open) co_return std::unexpected(std::move(open.error()));
  const std::string id = text_argument(args, "id");
  // The pointer leads into run->providers, and run stays in this frame until the reply has been
  // built, across the wait for the state as well.
  if (const core::Provider* configured = configured_provider(run->providers, id)) {
    auto core = core::application_core(service.core_cell);
    if (!core) co_return std::unexpected(std::move(core.error()));
    auto reading = core::run_core_command(*core, "state", bj::object());
    auto state = co_await std::move(reading);
    if (!state) co_return std::unexpected(std::move(state.error()));
    bj::object reply;
    reply["state"] = common::json::outgoing_tree(std::move(*state));
    reply["providerId"] = configured->id;
    co_return answer(std::move(reply));
  }
  auto draft = platform::build_setup_draft(run->discovery, id);
  if (!draft) co_return std::unexpected(CoreError::invalid(platform::operation_error_text(draft.error())));
  // For these ids nothing is validated or saved here; the caller receives the draft itself.
  if (id != "ollama") co_return answer(platform::serialize_setup_connect_response(*draft));

  if (!service.validate_provider_draft) co_return std::unexpected(CoreError::invalid(core::kCoreUnavailableText));
  // The draft has to pass validation before the discovery uses its address and command, and the
  // validated provider, not the draft, is what gets saved.
  auto provider = service.validate_provider_draft(bj::value(platform::serialize_setup_provider_draft(*draft)));
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  if (!service.discovery) co_return std::unexpected(CoreError::invalid(core::kCoreUnavailableText));
  auto discovering = providers::discover_models_cancellable(
      service.discovery,
      providers::DiscoveryRequest{
          .provider = to_client_provider(*provider), .command = provider->command, .api_key = std::nullopt},
      scope);
  auto models = co_await std::move(discovering);
  if (!models) co_return std::unexpected(std::move(models.error()));
  // An empty list is an error, so no save effect is made for an Ollama provider without models.
  if (models->empty()) {
    co_return std::unexpected(CoreError::invalid(
        "Ollama is running, but no chat-capable model was found. Install a chat model and try again."));
  }
  // Has to run before the models are moved into the JSON array below, since the saved array takes
  // over this order.
  sort_preferred_model_first(*models, draft->preferred_model_id);
  bj::object saved = core::provider_to_value(*provider);
  bj::array listed;
  for (bj::object& model : *models) listed.emplace_back(std::move(model));
  saved["models"] = std::move(listed);
  // The order of the models now carries the preference, and the key is taken out of the record to
  // be saved.
  saved.erase("preferredModelId");
  core::HostActionOutcome outcome{.value = bj::object(), .effects = {}};
  // Nothing is stored here: the effects ask for it. The save comes before the refresh, so a state
  // read in that order already holds the new provider.
  outcome.effects.emplace_back(core::MutationEffect{.operation = "provider-save", .value = std::move(saved)});
  outcome.effects.emplace_back(core::StateRefreshEffect{});
  co_return outcome;
}

// An unknown id fails before the host is asked for anything. Only a failure of the request is
// looked at; the content of the host's reply is not used.
Task<Result<core::HostActionOutcome>> open_guide(PlatformService& service, std::string_view id, CancelFlag flag) {
  const auto page = setup_guide_page(id);
  if (!page) co_return std::unexpected(CoreError::invalid("Unknown setup guide."));
  auto opening =
      platform::platform_host_request(service.host, "open-external", bj::object{{"url", std::string(*page)}}, flag);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(operation_failure(opened.error()));
  co_return answer(bj::object{{"opened", true}});
}

// Each reply that names no file gives null and not an error: a reply that is no object, a
// cancelled dialog, or a missing or empty path list. Only a failed request is an error.
Task<Result<core::HostActionOutcome>> pick_executable(PlatformService& service, CancelFlag flag) {
  bj::object args{{"title", "Choose the installed Claude Code executable"}, {"properties", bj::array{"openFile"}}};
  auto asking = platform::platform_host_request(service.host, "dialog-open", std::move(args), flag);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(operation_failure(reply.error()));
  const bj::object* answered = reply->if_object();
  if (!answered) co_return answer(nullptr);
  const bj::value* canceled = answered->if_contains("canceled");
  if (canceled && canceled->is_bool() && canceled->get_bool()) co_return answer(nullptr);
  const bj::value* paths = answered->if_contains("filePaths");
  if (!paths || !paths->is_array() || paths->get_array().empty()) co_return answer(nullptr);
  co_return answer(paths->get_array().front());
}

// ----- the files opened -----

// A recorded output's file, checked to lie in its chat's project. Blocking.
Result<fs::path> resolve_output_file(const core::ProjectChange& output, const core::CancelHandle& scope) {
  // Takes the project folder and the recorded change and accepts the file only if the folder still
  // matches, the path is relative and the real file lies below it. The scope is asked before and
  // after the file system work, because that can be slow.
  if (auto live = core::ensure_not_cancelled(scope); !live) return std::unexpected(live.error());
  std::error_code failure;
  // Canonical paths have their links resolved, so the comparisons below work on real locations. A
  // folder that no longer exists fails here.
  const fs::path project = fs::canonical(output.project_path, failure);
  if (failure) return std::unexpected(CoreError::service(failure.message()));
  if (!fs::is_directory(project, failure))
    return std::unexpected(CoreError::service("This output is no longer available."));
  const bj::object* change = output.change.if_object();
  // Gives null for each key when the change is no object, so that case falls through to the error
  // for a missing project folder.
  const auto member = [change](std::string_view key) -> const bj::value* {
    return change ? change->if_contains(key) : nullptr;
  };
  const bj::value* status = member("status");
  if (status && status->is_string() && status->get_string() == "deleted") {
    return std::unexpected(CoreError::service("This output is no longer available."));
  }
  const bj::value* recorded_project = member("projectPath");
  if (!recorded_project || !recorded_project->is_string()) {
    return std::unexpected(CoreError::service("This output has no saved project folder."));
  }
  const fs::path recorded = fs::canonical(std::string(recorded_project->get_string()), failure);
  if (failure) return std::unexpected(CoreError::service(failure.message()));
  // The change keeps the folder it was made in. If the chat has since been given another project,
  // the same relative path could name a different file there.
  if (recorded != project)
    return std::unexpected(CoreError::service("This output belongs to a different project folder."));
  const bj::value* path = member("path");
  if (!path || !path->is_string()) return std::unexpected(CoreError::service("Output has no file path."));
  const fs::path relative(std::string(path->get_string()));
  // A trailing slash yields an empty last part, so src/ is refused like ../a.txt or an absolute
  // path, while src/a.txt passes.
  if (relative.empty() || relative.is_absolute() ||
      std::any_of(relative.begin(), relative.end(),
                  [](const fs::path& part) { return part == ".." || part.empty(); })) {
    return std::unexpected(CoreError::service("Choose a recorded project file."));
  }
  // Resolved again after joining, because a link inside the project may lead out of it although
  // the recorded path has no dot-dot part.
  const fs::path file = fs::canonical(project / relative, failure);
  if (failure) return std::unexpected(CoreError::service(failure.message()));
  // Compares whole components, not characters. For the project /work/app the file
  // /work/app/src/a.txt uses up the project's parts and leaves src/a.txt, while /work/app2/a.txt
  // already differs at app2. With nothing left over, the path is the project folder itself.
  const auto [inside, rest] = std::mismatch(project.begin(), project.end(), file.begin(), file.end());
  if (inside != project.end() || rest == file.end() || !fs::is_regular_file(file, failure)) {
    return std::unexpected(CoreError::service("Output is not a file in this project."));
  }
  if (auto live = core::ensure_not_cancelled(scope); !live) return std::unexpected(live.error());
  return file;
}

Task<Result<fs::path>> recorded_output(PlatformService& service, const bj::object& args,
                                       const core::CancelHandle& scope) {
  auto core = core::application_core(service.core_cell);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto output = core::change_with_project_path(**core, text_argument(args, "chatId"), text_argument(args, "changeId"));
  if (!output) co_return std::unexpected(CoreError::invalid("Output not found in this chat."));
  // The output is moved and the scope copied into the work, so what runs on the pool holds no
  // reference into this coroutine's frame.
  auto resolving = common::async::offload_unless_lost(
      *service.pool, [output = std::move(*output), scope] { return resolve_output_file(output, scope); });
  auto resolved = co_await std::move(resolving);
  // There are two layers: the outer one says whether the pool's work came back at all, the inner
  // one holds the path or the reason for a refusal.
  if (!resolved) co_return std::unexpected(CoreError::service("Could not resolve the project output."));
  co_return std::move(*resolved);
}

// A folder of the copies: made (0700) when missing, and a real directory.
Status real_copy_folder(const fs::path& folder) {
  if (auto made = common::os::ensure_private_dir(folder); !made) {
    // Something that is not a directory already lies at this place; it gets its own text, while
    // other failures report the system's message.
    if (made.error() == std::errc::not_a_directory) {
      return std::unexpected(CoreError::service("Attachment copies need a real private directory."));
    }
    return std::unexpected(CoreError::service(made.error().message()));
  }
  struct stat st {};
  // lstat does not follow a link, so a link that leads to a directory is refused too.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(CoreError::service("Attachment copies need a real private directory."));
  }
  return {};
}

// The private copy of an attachment's text, written once and reused. Blocking.
Result<fs::path> prepare_attachment_copy(const fs::path& data_dir, const std::string& id, const std::string& name,
                                         const std::string& content, const core::CancelHandle& scope) {
  // Places the copy at the copies folder, then the attachment's id, then its name. The caller has
  // already checked that the id is a UUID and reduced the name to one component, so joining them
  // cannot leave the folder.
  if (auto live = core::ensure_not_cancelled(scope); !live) return std::unexpected(live.error());
  const fs::path copies = data_dir / kCopyFolder;
  const fs::path folder = copies / id;
  // The outer folder is made and checked first, since the attachment's folder is created inside
  // it.
  if (auto real = real_copy_folder(copies); !real) return std::unexpected(real.error());
  if (auto real = real_copy_folder(folder); !real) return std::unexpected(real.error());
  const fs::path copy = folder / name;
  struct stat st {};
  // An existing copy is reused without comparing its content, so changes that the user saved in
  // another application are kept. It still has to be a regular file within the limit; a link
  // counts as neither.
  if (::lstat(copy.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMostAttachmentCopyBytes) {
      return std::unexpected(CoreError::service("Could not prepare the attachment copy."));
    }
  } else {
    auto dir = common::os::open_directory(folder);
    if (!dir) return std::unexpected(CoreError::service(dir.error().message()));
    common::os::WriteAtOptions options;
    options.mode = 0600;
    // The name was free a moment ago, but another request may have created it since; such a file
    // is not to be overwritten.
    options.replace = false;
    // Each write gets a new UUID, so two writes at once do not share a temporary file. If one is
    // interrupted, its name is what the cleanup looks for.
    options.temp_name = [] {
      return std::string(kCopyTempPrefix) + common::text::new_uuid_v4() + std::string(kCopyTempSuffix);
    };
    if (auto written = common::os::write_file_at(dir->get(), name, content, options); !written) {
      return std::unexpected(CoreError::service(written.error().error.message()));
    }
  }
  // A request stopped by now gets an error, but the finished copy stays on disk and serves the
  // next one.
  if (auto live = core::ensure_not_cancelled(scope); !live) return std::unexpected(live.error());
  return copy;
}

// The chat comes from the context and not from the arguments, so the record is looked up within
// the chat that the request belongs to.
Task<Result<fs::path>> attachment_copy(PlatformService& service, std::string attachment_id,
                                       const core::HostActionContext& context) {
  if (!context.chat_id) co_return std::unexpected(CoreError::invalid("Open a chat first."));
  if (!service.attachment_record) co_return std::unexpected(CoreError::invalid(core::kCoreUnavailableText));
  auto looking = service.attachment_record(std::move(attachment_id), *context.chat_id, context.scope);
  auto record = co_await std::move(looking);
  if (!record) co_return std::unexpected(std::move(record.error()));
  const bj::value* id = record->if_contains("id");
  // The id becomes a folder name, so it has to be a UUID before it goes into a path.
  if (!id || !id->is_string() || !common::text::is_hyphenated_uuid(id->get_string())) {
    co_return std::unexpected(CoreError::invalid("Invalid attachment reference."));
  }
  const std::string name = attachment_copy_name(record->if_contains("name"));
  const bj::value* content = record->if_contains("content");
  if (!content || !content->is_string())
    co_return std::unexpected(CoreError::invalid("Attachment has no text content."));
  // Measured in bytes before the text is copied for the pool. Exactly 2,000,000 bytes pass, one
  // more is refused.
  if (content->get_string().size() > kMostAttachmentCopyBytes) {
    co_return std::unexpected(CoreError::invalid("Attachment copy exceeds its limit."));
  }
  // The lambda owns copies of the id, the text and the rest, so it does not depend on the record
  // that stays in this frame.
  auto preparing = common::async::offload_unless_lost(
      *service.pool,
      [data = service.data_dir, id = std::string(id->get_string()), name, text = std::string(content->get_string()),
       scope = context.scope] { return prepare_attachment_copy(data, id, name, text, scope); });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(CoreError::service("Could not prepare the attachment copy."));
  co_return std::move(*prepared);
}

// ----- open-with and reveal -----

// A listing's entries as the menus show them, an entry without an icon with null.
Task<Result<bj::array>> listed_applications(platform::ApplicationListing& listing, CancelFlag flag, bool refresh) {
  // With refresh set the caller asks for a new look at the installed applications. Both menus,
  // editors and browsers, are built through here.
  auto discovering = listing.discover(std::move(flag), refresh);
  auto listed = co_await std::move(discovering);
  if (!listed) co_return std::unexpected(operation_failure(listed.error()));
  bj::array entries;
  for (const platform::ListingEntry& entry : *listed) {
    entries.emplace_back(platform::serialize_listed_application(platform::ListedApplication{
        .id = entry.id, .name = entry.name, .icon = entry.icon.empty() ? std::nullopt : std::optional(entry.icon)}));
  }
  co_return entries;
}

Task<Result<core::HostActionOutcome>> open_with_list(PlatformService& service, const bj::object& args,
                                                     CancelFlag flag) {
  auto listing = listed_applications(*service.editors, std::move(flag), flag_argument(args, "refresh"));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return answer(bj::object{{"applications", std::move(*listed)}});
}

// Finds the file first, as an attachment copy or a recorded output, and then shows it in its
// folder, lets the user pick an application, or opens it in a listed one. The reply tells which of
// these happened.
Task<Result<core::HostActionOutcome>> open_with_open(PlatformService& service, const bj::object& args,
                                                     const core::HostActionContext& context, CancelFlag flag,
                                                     bool reveal_only) {
  // Revealing is for outputs only, so an attachmentId is ignored there. Elsewhere one that is not
  // a string counts as absent, and the call is taken to mean an output.
  const bj::value* attachment = reveal_only ? nullptr : args.if_contains("attachmentId");
  const bool copy = attachment && attachment->is_string();
  // Only a starting value: both branches below assign the real result before it is read.
  Result<fs::path> file = std::unexpected(CoreError::invalid(""));
  if (copy) {
    auto preparing = attachment_copy(service, std::string(attachment->get_string()), context);
    file = co_await std::move(preparing);
  } else {
    auto resolving = recorded_output(service, args, context.scope);
    file = co_await std::move(resolving);
  }
  if (!file) co_return std::unexpected(std::move(file.error()));
  // Preparing the file was awaited, so this check comes just before the first request that the
  // user would see.
  if (auto open = action_open(service, context.scope); !open) co_return std::unexpected(std::move(open.error()));
  // Two ids are reserved, __reveal and __different; other ids are passed on as listed
  // applications. With reveal_only the applicationId in the arguments is not read.
  const std::string application = reveal_only ? std::string("__reveal") : text_argument(args, "applicationId");

  bj::object reply;
  if (application == "__reveal") {
    auto revealing = platform::reveal_path(service.host, *file, flag);
    if (auto revealed = co_await std::move(revealing); !revealed)
      co_return std::unexpected(operation_failure(revealed.error()));
    reply["revealed"] = true;
  } else if (application == "__different") {
    auto picking = platform::open_with_picker(service.host, *file, platform::kDifferentApplicationTitle,
                                              service.editors->discovery().platform, flag);
    auto picked = co_await std::move(picking);
    if (!picked) co_return std::unexpected(operation_failure(picked.error()));
    // A system picker does the opening itself, so there is nothing more to send. A chosen path
    // still needs a request of its own to open the file, and what remains is a dialog closed
    // without a choice.
    if (std::holds_alternative<platform::SystemPicker>(*picked)) {
      reply["pickerOpened"] = true;
    } else if (const auto* chosen = std::get_if<platform::Chosen>(&*picked)) {
      auto opening = platform::open_file_with_chosen_application(service.host, chosen->path,
                                                                 service.editors->discovery().platform, *file, flag);
      if (auto opened = co_await std::move(opening); !opened)
        co_return std::unexpected(operation_failure(opened.error()));
      reply["opened"] = true;
    } else {
      reply["cancelled"] = true;
    }
  } else {
    auto opening =
        platform::open_file_with_listed_application(service.host, *service.editors, application, *file, flag);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(operation_failure(opened.error()));
    reply["opened"] = true;
    reply["application"] = *opened;
  }
  reply["copy"] = copy;
  co_return answer(std::move(reply));
}

// ----- sign-in browsers -----

Task<Result<core::HostActionOutcome>> login_browsers(PlatformService& service, const bj::object& args,
                                                     CancelFlag flag) {
  // Answers with the bare array, whereas open_with_list wraps its entries in an object under
  // applications.
  auto listing = listed_applications(*service.browsers, std::move(flag), flag_argument(args, "refresh"));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return answer(std::move(*listed));
}

// The second look at an address about to be opened: https on the default
// port, no user name or password, the host kept from the first look.
Status check_address_again(std::string_view url, std::string_view host) {
  // A port that is not written counts as the default, as does a written 443. Hosts are compared
  // without regard to ASCII case, so a difference in capitals alone does not refuse the address.
  auto parsed = common::url::parse_url(url);
  if (!parsed || !parsed->host) return std::unexpected(CoreError::service("Choose a valid sign-in URL."));
  const bool same_host = common::text::ascii_lowered(*parsed->host) == common::text::ascii_lowered(host);
  if (parsed->scheme != "https" || (parsed->port && *parsed->port != 443) || !parsed->username.empty() ||
      !parsed->password.empty() || !same_host) {
    return std::unexpected(CoreError::service(kOnlyApprovedText));
  }
  return {};
}

Task<Status> open_address_in_browser(PlatformService& service, std::string url, std::string browser_id,
                                     std::string host, CancelFlag flag) {
  // The lock, the flag and the address are all checked before the host is asked, since a page that
  // has been opened cannot be taken back. Both ways to open a sign-in page end here.
  if (auto unlocked = ensure_unlocked(service); !unlocked) co_return unlocked;
  if (auto live = platform::check_cancel_flag(flag); !live) co_return std::unexpected(operation_failure(live.error()));
  if (auto again = check_address_again(url, host); !again) co_return again;
  auto opening = platform::open_address_with_listed_browser(service.host, *service.browsers, std::move(browser_id),
                                                            std::move(url), flag);
  if (auto opened = co_await std::move(opening); !opened) co_return std::unexpected(operation_failure(opened.error()));
  co_return Status{};
}

// The address must first be on the list of allowed sign-in addresses. Its host is then parsed out
// and passed along, so that the later check can compare against it.
Task<Result<core::HostActionOutcome>> open_login_browser(PlatformService& service, const bj::object& args,
                                                         CancelFlag flag) {
  const std::string url = text_argument(args, "url");
  if (!providers::is_allowed_sign_in_url(url)) co_return std::unexpected(CoreError::invalid(kInvalidSignInText));
  auto parsed = common::url::parse_url(url);
  if (!parsed || !parsed->host) co_return std::unexpected(CoreError::invalid(kInvalidSignInText));
  auto opening =
      open_address_in_browser(service, url, text_argument(args, "browserId"), *parsed->host, std::move(flag));
  if (auto opened = co_await std::move(opening); !opened) co_return std::unexpected(std::move(opened.error()));
  co_return answer(bj::object{{"opened", true}});
}

// The steps of the table, each over the call as the common step hands it on.
using Args = const bj::object&;
using Context = const core::HostActionContext&;

// Like the steps after it, this only fits the action to the signature that the table stores. The
// references point into run_platform_step's frame, which waits for the step to finish.
Task<Result<core::HostActionOutcome>> setup_detect_step(PlatformService& service, Args, Context context,
                                                        CancelFlag flag) {
  co_return co_await setup_detect(service, context.scope, std::move(flag));
}
Task<Result<core::HostActionOutcome>> setup_connect_step(PlatformService& service, Args args, Context context,
                                                         CancelFlag flag) {
  co_return co_await setup_connect(service, args, context.scope, std::move(flag));
}
Task<Result<core::HostActionOutcome>> setup_help_step(PlatformService& service, Args args, Context, CancelFlag flag) {
  // open_guide takes a string view into this temporary. It lives until the whole co_await
  // expression is done, so the call and the await must stay in one expression.
  co_return co_await open_guide(service, text_argument(args, "id"), std::move(flag));
}
Task<Result<core::HostActionOutcome>> install_help_step(PlatformService& service, Args, Context, CancelFlag flag) {
  co_return co_await open_guide(service, "claude-code", std::move(flag));
}
Task<Result<core::HostActionOutcome>> pick_executable_step(PlatformService& service, Args, Context, CancelFlag flag) {
  co_return co_await pick_executable(service, std::move(flag));
}
Task<Result<core::HostActionOutcome>> open_with_list_step(PlatformService& service, Args args, Context,
                                                          CancelFlag flag) {
  co_return co_await open_with_list(service, args, std::move(flag));
}
// The flag is a template argument because the table holds plain steps with a fixed signature; each
// value gives a function of its own to point at.
template <bool RevealOnly>
Task<Result<core::HostActionOutcome>> open_with_open_step(PlatformService& service, Args args, Context context,
                                                          CancelFlag flag) {
  co_return co_await open_with_open(service, args, context, std::move(flag), RevealOnly);
}
Task<Result<core::HostActionOutcome>> login_browsers_step(PlatformService& service, Args args, Context,
                                                          CancelFlag flag) {
  co_return co_await login_browsers(service, args, std::move(flag));
}
Task<Result<core::HostActionOutcome>> open_login_browser_step(PlatformService& service, Args args, Context,
                                                              CancelFlag flag) {
  co_return co_await open_login_browser(service, args, std::move(flag));
}

constexpr core::HostMethodReach kInternal = core::HostMethodReach::Internal;

// The size is written out, so a new action needs the number raised with it; an entry too many does
// not compile. The last entry is the one marked as internal.
constexpr std::array<UnitMethod<PlatformStep>, 10> kPlatformMethods{{
    {.name = "setup-detect", .handler = setup_detect_step},
    {.name = "setup-connect", .handler = setup_connect_step},
    {.name = "setup-help", .handler = setup_help_step},
    {.name = "native-install-help", .handler = install_help_step},
    {.name = "native-pick-executable", .handler = pick_executable_step},
    {.name = "open-with-list", .handler = open_with_list_step},
    {.name = "open-with-open", .handler = open_with_open_step<false>},
    {.name = "output-reveal", .handler = open_with_open_step<true>},
    {.name = "login-browsers", .handler = login_browsers_step},
    {.name = "core:open-login-browser", .handler = open_login_browser_step, .reach = kInternal},
}};

}  // namespace

// Keeps what follows the last slash or backslash, so docs\a.txt becomes a.txt whichever system the
// name came from. A missing name, or one ending in a separator, gives attachment.txt.
std::string attachment_copy_name(const bj::value* name) {
  constexpr const char* kFallback = "attachment.txt";
  if (!name || !name->is_string()) return kFallback;
  std::string_view text = name->get_string();
  const auto cut = text.find_last_of("/\\");
  if (cut != std::string_view::npos) text.remove_prefix(cut + 1);
  // Cut after the folders are gone, so the limit applies to the file's name alone, and by scalars,
  // so no character is split.
  std::string kept(common::text::truncate_scalars(text, kMostCopyNameCharacters));
  // A name that could change the path, or that no file system keeps, is none.
  const bool control = std::any_of(kept.begin(), kept.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII letters are negative and would pass for control
    // characters: c3 would be -61, which is below 0x20. The cast makes it 195.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  if (kept.empty() || kept == "." || kept == ".." || control) return kFallback;
  return kept;
}

std::size_t remove_leftover_copy_writes(const fs::path& data_dir) {
  // Takes only names of the form that the writer makes: with notes in place of the UUID a file is
  // left alone. The prefix ends in a hyphen and the suffix contains none, so the two cannot
  // overlap and both cuts stay within the name.
  const auto is_copy_write = [](std::string_view name) {
    if (!name.starts_with(kCopyTempPrefix) || !name.ends_with(kCopyTempSuffix)) return false;
    name.remove_prefix(kCopyTempPrefix.size());
    name.remove_suffix(kCopyTempSuffix.size());
    return common::text::is_hyphenated_uuid(name);
  };
  // The folder of the copies and each attachment's folder in it.
  return common::os::remove_unheld_files_below(data_dir / kCopyFolder, is_copy_write, 1);
}

// The span refers to a constant with static storage, so callers may keep it.
std::span<const UnitMethod<PlatformStep>> platform_methods() { return kPlatformMethods; }

// The parameters are taken by value, so this frame owns the service pointer, the arguments and the
// context for as long as the step uses its references to them.
Task<Result<core::HostActionOutcome>> run_platform_step(std::shared_ptr<PlatformService> service, PlatformStep step,
                                                        bj::object args, core::HostActionContext context) {
  if (auto open = action_open(*service, context.scope); !open) co_return std::unexpected(std::move(open.error()));
  // The flag is set when the request goes, and when the engine ends.
  const core::CancelHandle watched = context.scope.linked_child(service->closing);
  platform::CancelFlagLink link = platform::spawn_with_cancel_flag(watched);
  auto running = step(*service, args, context, link.flag());
  auto outcome = co_await std::move(running);
  // Whatever the action started ends with it.
  link.release();
  // A failure goes back as it is, so its own text is not replaced by the lock's. A success is
  // checked once more, and if the app was locked meanwhile the answer is withheld, although what
  // the step did outside stays done.
  if (!outcome) co_return outcome;
  if (auto open = action_open(*service, context.scope); !open) co_return std::unexpected(std::move(open.error()));
  co_return outcome;
}

Task<Result<core::HostActionOutcome>> handle_platform_action(std::shared_ptr<PlatformService> service, std::string name,
                                                             bj::object args, core::HostActionContext context) {
  const UnitMethod<PlatformStep>* method = find_unit_method(platform_methods(), name);
  if (!method) co_return std::unexpected(CoreError::invalid("Unknown platform operation: " + name));
  co_return co_await run_platform_step(std::move(service), method->handler, std::move(args), std::move(context));
}

// Goes straight to the step without a lookup by name, but through the same checks and the same
// cancel flag as the table's actions.
Task<Result<core::HostActionOutcome>> open_login_browser_action(std::shared_ptr<PlatformService> service,
                                                                bj::object args, core::HostActionContext context) {
  co_return co_await run_platform_step(std::move(service), open_login_browser_step, std::move(args),
                                       std::move(context));
}

// The caller brings the approved host, and the address only has to match it; the list of allowed
// sign-in addresses is not asked here. Checks and flag are set up as in run_platform_step, but
// nothing is checked after the opening, so a page that did open is reported as opened.
Task<Status> open_in_listed_browser(std::shared_ptr<PlatformService> service, std::string url, std::string browser_id,
                                    std::string approved_host, core::CancelHandle scope) {
  if (auto open = action_open(*service, scope); !open) co_return open;
  const core::CancelHandle watched = scope.linked_child(service->closing);
  platform::CancelFlagLink link = platform::spawn_with_cancel_flag(watched);
  auto opening =
      open_address_in_browser(*service, std::move(url), std::move(browser_id), std::move(approved_host), link.flag());
  auto opened = co_await std::move(opening);
  link.release();
  co_return opened;
}

}  // namespace brackmoor::engine::platform_unit
