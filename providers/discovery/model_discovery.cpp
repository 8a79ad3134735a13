/*
 * Finds the models of one provider and refreshes the catalogue from the public model list.
 * discover_models_cancellable puts the overall time limit and the caller's token around
 * discover_models, which lets run_branch pick one source and turns an empty result into an error.
 * The program branches ask a command-line program; the HTTP branch collects Listed entries from
 * the service. Whatever the source, the entries are described through the shared catalogue and
 * come back as JSON objects, with failures turned into CoreError. refresh_model_directory stands
 * apart from this path and works on the same catalogue under a permit.
 */
#include "providers/discovery/model_discovery.h"

#include "common/async/offload.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/os/files.h"
#include "common/text/ids.h"
#include "common/url/openrouter_base.h"
#include "providers/api/json_fields.h"
#include "providers/api/wire_style.h"
#include "providers/catalog/model_capabilities.h"
#include "providers/catalog/model_details.h"
#include "providers/catalog/model_readers.h"
#include "providers/claude/claude_models.h"
#include "providers/claude_cli/cli_capture.h"
#include "providers/client/cancel_link.h"
#include "providers/client/discovery.h"
#include "providers/codex/codex_connection.h"
#include "providers/codex/codex_models.h"
#include "providers/codex/codex_session.h"
#include "providers/devin/devin_lookup.h"
#include "providers/native/cli_process.h"
#include "providers/stream/model_directory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <cerrno>
#include <new>
#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;
using Models = std::vector<bj::object>;

namespace discovery_local {

CoreError service(std::string text) { return CoreError::service(std::move(text)); }

std::string exceeded_text(std::string_view name, std::size_t limit) {
  return std::string(name) + ": model list exceeded " + std::to_string(limit) + " entries.";
}

std::optional<std::string> configured_command(const DiscoveryRequest& request) {
  if (!request.command || request.command->empty()) return std::nullopt;
  return request.command;
}

// These limits hold for one request, not for a whole listing: an Ollama listing with 30 models
// makes 31 requests of up to 15 seconds each. The bound on the total is kDiscoveryLimit in
// discover_models_cancellable.
ProviderFetchOptions fetch_options(const CancellationToken& token) {
  ProviderFetchOptions options;
  options.cancellation = token;
  options.response_bytes = kDirectoryByteLimit;
  options.error_body_bytes = 65'536;
  options.time_limit = kDiscoveryRequestLimit;
  return options;
}

/// Memory mapped for one parsed model list and unmapped when the list goes.
/// The allocator keeps what is freed for later use by the thread that
/// allocated it, and a reply is parsed on whichever threads its reads
/// resume on: a list parsed into it stayed resident beside the records built
/// from it, and after them.
class MappedPages final : public bj::memory_resource {
  // The alignment can be ignored because mmap returns page-aligned memory. Failure has to be
  // thrown, as a memory resource may not return null. The kernel rounds the size up to whole
  // pages, and do_deallocate gets the same byte count, so the whole mapping goes.
  void* do_allocate(std::size_t bytes, std::size_t) override {
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return pages;
  }
  void do_deallocate(void* pages, std::size_t bytes, std::size_t) override { ::munmap(pages, bytes); }
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }
};

/// The storage of one model list page: blocks from mapped pages, each
/// twice the last, given back together.
bj::storage_ptr model_list_storage() {
  return bj::make_shared_resource<bj::monotonic_resource>(65'536, bj::make_shared_resource<MappedPages>());
}

// One model as the service listed it. The details are set only for an Ollama model whose show
// request succeeded; without them discover_http_models describes the model from its entry alone.
struct Listed {
  bj::value entry;
  std::optional<bj::value> details;
};

// Gives false for a null pointer, for a value that is not an array and for no match, so the result
// of find_member can be passed in unchecked. The comparison is exact, including case.
bool holds_text(const bj::value* array, std::string_view text) {
  if (array == nullptr || !array->is_array()) return false;
  for (const bj::value& element : array->get_array()) {
    if (element.is_string() && element.get_string() == text) return true;
  }
  return false;
}

// Lowers A to Z by hand, so the locale has no say and the bytes of other UTF-8 characters stay as
// they are: "GPT-OSS:20b" becomes "gpt-oss:20b". An id that is missing or not a string gives an
// empty text.
std::string ascii_lowered_id(const bj::object& details) {
  const bj::value* id = details.if_contains("id");
  std::string text = id != nullptr && id->is_string() ? std::string(id->get_string()) : std::string();
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

/// The show reply's facts laid over the inferred details.
void apply_ollama_details(bj::object& details, const bj::value& show) {
  const bj::value* caps = find_member(show, "capabilities");
  const bool listed = caps != nullptr && caps->is_array();
  // The two defaults differ when the reply has no capability array: tools count as supported,
  // vision does not. With ["completion", "vision"] the array decides, giving tools false and
  // vision true.
  details.insert_or_assign("tools", !listed || holds_text(caps, "tools"));
  details.insert_or_assign("vision", holds_text(caps, "vision"));
  const auto context = ollama_context_length(show);
  // An unknown length is written as null over both window fields, so an inferred number does not
  // remain under the Ollama source label set below.
  const bj::value window = context ? bj::value(*context) : bj::value(nullptr);
  details.insert_or_assign("modelContextWindow", window);
  details.insert_or_assign("contextWindow", window);
  details.insert_or_assign("modelCapacitySource", "Ollama model metadata");
  // Without "thinking" the inferred efforts stay untouched. With it, an id containing "gpt-oss" in
  // any case gets three levels and other ids get none or high.
  if (holds_text(caps, "thinking")) {
    details.insert_or_assign("efforts", ascii_lowered_id(details).find("gpt-oss") != std::string::npos
                                            ? bj::array{"low", "medium", "high"}
                                            : bj::array{"none", "high"});
    details.insert_or_assign("effortSource", "Reported by Ollama");
  }
}

// Asks for the list once, then for each model's details one after the other. A failed list request
// ends the listing, while a failed show request costs only that model's details. A reply without a
// "models" array gives an empty list, which discover_models later reports as an error.
Task<Result<std::vector<Listed>>> list_ollama(const DiscoveryContext& context, const ProviderEndpoint& endpoint,
                                              const std::optional<std::string>& key, const CancellationToken& token) {
  // Arguments named first: g++ 12 may destroy a temporary of a co_await twice.
  const ProviderFetchOptions options = fetch_options(token);
  const std::string tags_path = "/api/tags";
  const std::string show_path = "/api/show";
  const std::optional<bj::value> no_body;
  auto tags = co_await fetch_discovery_json(context.client, endpoint, key, tags_path, no_body, options, context.settings);
  if (!tags) co_return std::unexpected(service(std::move(tags.error().message)));
  std::vector<Listed> listed;
  const bj::value* models = find_member(*tags, "models");
  if (models == nullptr || !models->is_array()) co_return listed;
  for (const bj::value& entry : models->get_array()) {
    // Checked on the list entry first, which saves the show request, and again on the show reply,
    // which may be the first to tell.
    if (lacks_completion_capability(entry)) continue;
    // Tested before adding, so exactly 20,000 models can be kept. One more candidate fails the
    // whole listing instead of cutting it short unnoticed.
    if (listed.size() == kDiscoveryModelLimit) co_return std::unexpected(service(exceeded_text(endpoint.name, kDiscoveryModelLimit)));
    const bj::value* name = find_member(entry, "name");
    bj::object body;
    body["model"] = name != nullptr ? *name : bj::value(nullptr);
    const std::optional<bj::value> show_body(bj::value(std::move(body)));
    auto show = co_await fetch_discovery_json(context.client, endpoint, key, show_path, show_body, options,
                                              context.settings);
    if (!show) {
      // Cancellation must end the loop here. Treated like other failures, it would keep this model
      // without details and go on to request the next one.
      if (show.error().kind == ProviderErrorKind::RequestCancelled) {
        co_return std::unexpected(service(std::move(show.error().message)));
      }
      listed.push_back({entry, std::nullopt});
      continue;
    }
    if (lacks_completion_capability(*show)) continue;
    listed.push_back({entry, std::move(*show)});
  }
  co_return listed;
}

// Reads the list page by page and gathers the items in one vector. Only the Anthropic wire style
// goes past the first page; the others return after one request.
Task<Result<std::vector<Listed>>> list_models(const DiscoveryContext& context, const ProviderEndpoint& endpoint,
                                              const std::optional<std::string>& key, const CancellationToken& token) {
  std::vector<Listed> listed;
  std::string path = "/models";
  const std::optional<bj::value> no_body;
  for (std::size_t requests = 0;; ++requests) {
    // Bounds a service that keeps saying has_more while sending few or no items, which the entry
    // limit would not stop in good time. 1,000 requests are made at most, and the error uses the
    // same text as the entry limit.
    if (requests == kDiscoveryListRequestLimit) {
      co_return std::unexpected(service(exceeded_text(endpoint.name, kDiscoveryModelLimit)));
    }
    ProviderFetchOptions options = fetch_options(token);
    // Each page gets storage of its own, so one page's memory does not depend on the next.
    options.storage = model_list_storage();
    auto reply = co_await fetch_discovery_json(context.client, endpoint, key, path, no_body, options, context.settings);
    if (!reply) co_return std::unexpected(service(std::move(reply.error().message)));
    bj::object* page = reply->if_object();
    bj::value* data = page != nullptr ? page->if_contains("data") : nullptr;
    // "data" wins when it is truthy, otherwise "models" is used: {"data": null, "models": [...]}
    // yields the second. A reply that is not an object has neither and adds nothing.
    bj::value* items = data != nullptr && json_truthy(*data) ? data : (page != nullptr ? page->if_contains("models") : nullptr);
    if (items != nullptr && items->is_array()) {
      // Taken out of the reply: a large list is held once, not twice.
      for (bj::value& item : items->get_array()) {
        if (listed.size() == kDiscoveryModelLimit) {
          co_return std::unexpected(service(exceeded_text(endpoint.name, kDiscoveryModelLimit)));
        }
        // A moved JSON value keeps the storage it was built in, so a page's memory stays alive as
        // long as a Listed entry taken from it.
        listed.push_back({std::move(item), std::nullopt});
      }
    }
    if (endpoint.wire_style != WireStyle::Anthropic) co_return listed;
    const bj::value* more = find_member(*reply, "has_more");
    const bj::value* last = find_member(*reply, "last_id");
    // The next page can only be named by the last id. Without a usable one the loop stops with
    // what it has, even if has_more is set, as it has no way to move forward.
    if (more == nullptr || !json_truthy(*more) || last == nullptr || !last->is_string() || last->get_string().empty()) {
      co_return listed;
    }
    // With has_more true and last_id "m2", the next request goes to /models?after_id=m2. The id is
    // encoded because it comes from the reply and may hold characters with a meaning in a query.
    path = "/models?after_id=" + percent_encode_component(last->get_string());
  }
}

// Describes each listed entry through the catalogue. One entry that cannot be described ends the
// whole discovery with its error; no partial list is returned.
Task<Result<Models>> discover_http_models(const DiscoveryContext& context, const Provider& provider,
                                          const ProviderEndpoint& endpoint, std::optional<std::string> key,
                                          const CancellationToken& token) {
  const bool ollama = endpoint.wire_style == WireStyle::Ollama;
  // Not a conditional expression: g++ 12 mishandles co_await inside one.
  Result<std::vector<Listed>> listed;
  if (ollama) {
    listed = co_await list_ollama(context, endpoint, key, token);
  } else {
    listed = co_await list_models(context, endpoint, key, token);
  }
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  Models out;
  out.reserve(listed->size());
  for (Listed& model : *listed) {
    bj::value raw = std::exchange(model.entry, nullptr);
    if (ollama) {
      const bj::value* name = find_member(raw, "name");
      const bj::value named = name != nullptr ? *name : bj::value(nullptr);
      // An Ollama entry is cut down to its name, used as id and name alike, so its other fields do
      // not reach the catalogue: {"name": "llama3:8b", "size": 1} becomes {"id": "llama3:8b",
      // "name": "llama3:8b"}.
      raw = bj::object{{"id", named}, {"name", named}};
    }
    auto described = describe_discovered_model(*context.catalog, provider, raw);
    if (!described) co_return std::unexpected(std::move(described.error()));
    if (!model.details) {
      out.push_back(std::move(*described));
      continue;
    }
    // The order matters: the inferred description comes first, the reported facts go over it, and
    // only then is the result read back as a record and resolved against the catalogue, which so
    // works from the reported values.
    apply_ollama_details(*described, *model.details);
    auto record = model_info_from_json(*described);
    if (!record) co_return std::unexpected(CoreError::storage(std::move(record.error())));
    out.push_back(resolve_catalog_details(*context.catalog, provider, model_of_record(std::move(*record))));
  }
  co_return out;
}

Task<Result<Models>> discover_codex_models(const DiscoveryContext& context, const DiscoveryRequest& request,
                                           const CancellationToken& token) {
  CodexServerOptions options = default_codex_server_options();
  options.executable = configured_command(request);
  // A "codexHome" that is not a string is passed over, and the default options stay in force.
  if (const bj::value* home = request.provider.extra.if_contains("codexHome"); home != nullptr && home->is_string()) {
    options.codex_home = std::filesystem::path(std::string(home->get_string()));
  }
  auto session = co_await open_codex_app_server(std::move(options), token);
  if (!session) co_return std::unexpected(service(std::move(session.error().message)));
  auto listed = co_await list_codex_models(token, *session);
  // Closed before the result is looked at, so the error returns below do not leave the app server
  // session open.
  co_await close_codex_app_server(*session);
  // The result has two layers. The outer one fails when the listing was stopped, and gets the
  // fixed stop reason; the inner one carries the listing's own error.
  if (!listed) co_return std::unexpected(service(std::string(common::async::kStoppedByYouReason)));
  if (!*listed) co_return std::unexpected(service(std::move(listed->error().message)));
  co_return describe_discovered_models(**listed, *context.catalog, request.provider);
}

// Runs the program once for a JSON list, bounded by 25 seconds and 4 MiB of output. The text must
// pass two checks, as JSON and then as a model list, before it is described; each has its own
// error.
Task<Result<Models>> discover_devin_models(const DiscoveryContext& context, const DiscoveryRequest& request,
                                           const CancellationToken& token) {
  auto executable = find_devin_cli(configured_command(request));
  if (!executable) co_return std::unexpected(service(std::move(executable.error().message)));
  auto command = cli_command(std::move(*executable), {"models", "list", "--format", "json"});
  if (!command) co_return std::unexpected(service(std::move(command.error())));
  auto output = co_await run_cli_capture(std::move(*command), kDevinListLimit, token, kDevinListOutputLimit);
  // The fixed text ends in a space, so the capture's own error follows it directly. The login
  // advice is given for every failure of the capture.
  if (!output) co_return std::unexpected(service(std::string(kDevinDiscoveryFailedText) + output.error()));
  auto parsed = common::json::parse(*output);
  if (!parsed) co_return std::unexpected(service(std::string(kDevinInvalidListText)));
  auto models = read_devin_model_list(*parsed);
  if (!models) co_return std::unexpected(service(std::move(models.error().message)));
  bj::array entries;
  entries.reserve(models->size());
  for (bj::object& model : *models) entries.emplace_back(std::move(model));
  co_return describe_discovered_models(entries, *context.catalog, request.provider);
}

// Differs from the other program branches in its last step: the models go through
// describe_claude_models, not the describer that Codex and Devin share.
Task<Result<Models>> discover_claude_models(const DiscoveryContext& context, const DiscoveryRequest& request,
                                            const CancellationToken& token) {
  std::optional<std::string> command = configured_command(request);
  auto models = co_await query_claude_models(std::move(command), token);
  if (!models) co_return std::unexpected(service(std::move(models.error().message)));
  co_return describe_claude_models(*models, *context.catalog, request.provider);
}

// Takes its arguments by value on purpose: they live in this coroutine's frame, and the branches
// below hold references to them across their suspensions. As reference parameters they could
// dangle once the caller's temporaries were gone.
Task<Result<Models>> run_branch(std::shared_ptr<const DiscoveryContext> context, DiscoveryRequest request,
                                CancellationToken token) {
  const Provider& provider = request.provider;
  if (is_official_openrouter(provider)) {
    // Models already in the catalogue answer without a request or a key. If there are none, the
    // provider falls through to the protocol checks like any other.
    if (auto models = context->catalog->live_directory_models()) {
      co_return describe_discovered_models(*models, *context->catalog, provider);
    }
  }
  if (provider.protocol == "codex") co_return co_await discover_codex_models(*context, request, token);
  if (provider.protocol == "devin-acp") co_return co_await discover_devin_models(*context, request, token);
  if (provider.protocol == "claude-native") co_return co_await discover_claude_models(*context, request, token);
  // The program protocols were matched by exact text above, so whatever is left must be an HTTP
  // protocol or end here. The mode check below therefore applies to HTTP providers only.
  auto style = parse_http_protocol(provider.protocol);
  if (!style) co_return std::unexpected(service(std::move(style.error().message)));
  if (provider.mode != "local" && provider.mode != "cloud") {
    co_return std::unexpected(CoreError::invalid(std::string(kInvalidProviderModeText)));
  }
  ProviderEndpoint endpoint =
      new_provider_endpoint(provider.id, provider.name, provider.kind, provider.mode == "cloud", *style, provider.url);
  std::optional<std::string> key;
  // A key sent with the request wins, and the stored one is then not even read. An empty key
  // counts as none. A failing key source ends the discovery, while a source without a key lets it
  // go on without one.
  if (request.api_key && !request.api_key->empty()) {
    key = request.api_key;
  } else if (context->provider_api_key) {
    auto stored = co_await context->provider_api_key(provider);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    key = std::move(*stored);
  }
  co_return co_await discover_http_models(*context, provider, endpoint, std::move(key), token);
}

}  // namespace discovery_local

Task<Result<Models>> discover_models(std::shared_ptr<const DiscoveryContext> context, DiscoveryRequest request,
                                     CancellationToken token) {
  auto models = co_await discovery_local::run_branch(std::move(context), std::move(request), std::move(token));
  // Only a successful empty list is replaced; an error from the branch passes through unchanged.
  if (models && models->empty()) co_return std::unexpected(CoreError::invalid(std::string(kNoModelsReturnedText)));
  co_return models;
}

Task<Result<Models>> discover_models_cancellable(std::shared_ptr<const DiscoveryContext> context,
                                                 DiscoveryRequest request, CancellationToken scope) {
  // Reads the reason when called, not when defined, so it reports the cancellation that happened
  // in the meantime. It holds the scope by reference and must not outlive this frame.
  auto scope_cancelled = [&scope] {
    const std::optional<std::string> reason = scope.reason();
    return CoreError::cancelled(reason && !reason->empty() ? *reason : std::string("Cancelled."));
  };
  if (scope.is_cancelled()) co_return std::unexpected(scope_cancelled());
  // The linked token fires with the scope and when the link goes, on every
  // way out of here.
  CancelLink link = link_cancel_token(scope);
  // The work gets the linked token, not the scope itself, so that leaving after a timeout also
  // stops it without cancelling the caller's scope.
  auto within = co_await common::async::with_timeout(discover_models(std::move(context), std::move(request), link.token()),
                                                     kDiscoveryLimit);
  // Asked before the result is looked at. A cancelled discovery can come back as a service error,
  // or finish just as the scope fires, and the caller should see Cancelled either way.
  if (scope.is_cancelled()) co_return std::unexpected(scope_cancelled());
  if (!within) co_return std::unexpected(CoreError::service(std::string(kDiscoveryTimedOutText)));
  // The outer layer told only whether the time was enough; the discovery's own value or error is
  // inside.
  co_return std::move(*within);
}

void write_directory_cache(const std::filesystem::path& data_dir, std::string_view text) {
  // Through the one writer of new files, whose temporary file is held while
  // it is written and so swept at a later start once a kill left it behind.
  common::os::AtomicWriteOptions options;
  // A fresh name for each call keeps two writers from sharing a temporary file. The mode below
  // leaves the cache readable and writable by its owner alone.
  options.temp_name = "model-directory-" + common::text::new_uuid_v4() + ".tmp";
  options.mode = 0600;
  (void)common::os::write_file_atomically(data_dir / "model-directory-cache.json", text, options);
}

Task<Result<std::uint64_t>> refresh_model_directory(std::shared_ptr<InstalledModelCatalog> catalog, HttpClient client,
                                                    std::filesystem::path data_dir,
                                                    common::async::BlockingPool& blocking_pool) {
  // The permit is a local of the coroutine and so lives until the cache has been written, which
  // keeps a second refresh from overlapping with any step. Finding one under way is no error: the
  // count at hand is returned.
  auto permit = catalog->try_refresh_permit();
  if (!permit) co_return catalog->directory_model_count();
  const ProviderEndpoint endpoint = public_model_directory_endpoint(std::string(common::url::openrouter_api_base()));
  // Built here and not by fetch_options because there is no token to pass: once begun, the request
  // is bounded by its time limit alone.
  ProviderFetchOptions options;
  options.response_bytes = kDirectoryByteLimit;
  options.error_body_bytes = 65'536;
  options.time_limit = kDiscoveryRequestLimit;
  const std::optional<std::string> no_key;
  const std::string path = "/models";
  const std::optional<bj::value> no_body;
  auto reply = co_await fetch_discovery_json(std::move(client), endpoint, no_key, path, no_body, options);
  if (!reply) co_return std::unexpected(CoreError::service(std::move(reply.error().message)));
  std::string text = common::json::to_string(*reply);
  // The tree goes before the text is applied, which parses it once more.
  *reply = bj::value();
  // Comes before the cache is written, so a list the catalogue rejects returns here and leaves the
  // cache file as it was.
  auto applied = catalog->apply_model_directory(text, kCurrentDirectoryLabel);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  // Named first: g++ 12 destroys a lambda temporary of a co_await twice.
  auto write_cache = [data_dir, text = std::move(text)] {
    // The closure owns its copy of the folder and the moved text, so it depends on nothing in this
    // frame while it runs on the pool.
    write_directory_cache(data_dir, text);
    return true;
  };
  (void)co_await common::async::offload(blocking_pool, std::move(write_cache));
  // The count comes from the catalogue, which is already updated; a cache that could not be
  // written does not turn the refresh into a failure.
  co_return *applied;
}

}  // namespace brackmoor::providers
