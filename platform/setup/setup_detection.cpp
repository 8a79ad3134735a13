#include "platform/setup/setup_detection.h"

#include "common/async/race.h"
#include "common/async/timeouts.h"
#include "common/text/text.h"
#include "platform/loopback/local_service_client.h"
#include "platform/setup/program_search.h"
#include "platform/setup/version_probe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <tuple>

namespace brackmoor::platform {
namespace {

namespace json = boost::json;
using common::async::Task;
using Clock = std::chrono::steady_clock;

constexpr const char* kZeredazadModelsPath = "/inference/v1/models";
constexpr const char* kOllamaTagsPath = "/api/tags";
constexpr const char* kOllamaPsPath = "/api/ps";

// The sentences below end up as a recommendation's description. build_setup_draft also returns
// that description as its error text when the source cannot be connected, so each has to make
// sense to the user on its own.
constexpr const char* kZeredazadNotRunning =
    "Start Zeredazad and load a model. Its default local service is on port 10100; Windows uses WSL.";
constexpr const char* kZeredazadReady = "Zeredazad’s local inference service is ready. Connect your installed models.";
constexpr const char* kZeredazadNeedsModel =
    "Zeredazad is running. Use zeredazad setup to install and load a model first.";
constexpr const char* kOllamaNotRunning =
    "No Ollama server responded at 127.0.0.1:11434. Start Ollama or configure a connection manually.";
constexpr const char* kOllamaConfigured = "Ollama is already configured. Its default local server is available.";
constexpr const char* kOllamaNeedsModel =
    "Ollama is running, but no models were found. Install a model in Ollama, then scan again.";
constexpr const char* kCodexFound =
    "Installed Codex CLI found. Configure App Server, then complete Codex’s own sign-in if needed. Account access has "
    "not been checked.";
constexpr const char* kClaudeFound =
    "Installed Claude Code found. Set it up as a chat provider; sign-in stays in the installed CLI.";

// The descriptions of the sources whose probe did not finish in the run.
constexpr const char* kZeredazadNotDone = "Zeredazad did not respond at its fixed local endpoint.";
constexpr const char* kOllamaNotDone = "Ollama did not respond at 127.0.0.1:11434.";
constexpr const char* kCodexNotDone = "Codex CLI detection did not complete.";
constexpr const char* kClaudeNotDone = "Claude Code detection did not complete.";

// The answer of checked_at_text for a time it cannot write with a four-digit year.
constexpr const char* kEpochText = "1970-01-01T00:00:00Z";

// Pairs an id with its display name, for missing_service_recommendation, which is given only the
// id.
struct Source {
  std::string_view id;
  std::string_view name;
};
constexpr std::array kSources{Source{"zeredazad", "Zeredazad"}, Source{"ollama", "Ollama"},
                              Source{"codex", "Codex App Server"}, Source{"claude-code", "Claude Code"}};

// One program source of the detection.
struct ProgramSource {
  // Chooses both the candidate list and the rule for "already configured" in detect_provider_cli.
  bool codex;
  std::string_view id;
  std::string_view word;  ///< looked for in the lower-cased version text
  std::string_view name;
  // The name put before "CLI" in the messages of program_missing, which for Codex is shorter than
  // the display name.
  std::string_view message_name;
  const char* found;
  // The form a version must have; accepted_version asks for this and for `word`, as neither alone
  // is enough.
  bool (*version_check)(std::string_view);
};
constexpr ProgramSource kCodexSource{true,    "codex",     "codex",         "Codex App Server",
                                     "Codex", kCodexFound, is_codex_version};
constexpr ProgramSource kClaudeSource{false,         "claude-code", "claude code",    "Claude Code",
                                      "Claude Code", kClaudeFound,  is_claude_version};

// Clamping a clamped limit returns it unchanged, so detect_local_setup and the probes, which can
// also be called directly, may both apply it.
std::chrono::milliseconds clamp_probe_limit(std::chrono::milliseconds limit) {
  return std::clamp(limit, kMinProbeLimit, kMaxProbeLimit);
}

// The operation's result, or TimedOut when `limit` passes first.
template <class T>
Task<OperationResult<T>> within(std::chrono::steady_clock::duration limit, Task<OperationResult<T>> op) {
  // An empty outer result means that the time ran out. Otherwise the inner result is passed on as
  // it is, so an operation's own error stays distinct from TimedOut.
  auto result = co_await common::async::with_timeout(std::move(op), limit);
  if (!result) co_return std::unexpected(OperationError::timed_out());
  co_return std::move(*result);
}

// A request to a local service, under what is left of `deadline` and
// against the flag.
Task<OperationResult<json::value>> ask_service(std::string_view endpoint, std::string path,
                                               std::optional<std::string> authorization, Clock::time_point deadline,
                                               CancelFlag cancel) {
  // The time may already be used up, as when Ollama's first request took nearly all of it; the
  // floor of zero keeps a negative duration out of the timeout.
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  co_return co_await race_cancel_flag(
      cancel,
      within(left, get_local_service_json(std::string(endpoint), std::move(path), std::move(authorization), cancel)));
}

// Separates the one error that makes a probe give nothing from the others, such as a timeout,
// which make it report the source as missing.
bool is_cancellation(const OperationError& error) { return error.kind == OperationErrorKind::Cancelled; }

// Gives null when the value is no object, the member is absent or it is not an array, so callers
// treat a misshapen answer as one without entries. The pointer leads into `value` and is valid
// only while that value lives unchanged.
const json::array* member_array(const json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  if (!object) return nullptr;
  const auto* member = object->if_contains(name);
  return member ? member->if_array() : nullptr;
}

// Counts the entries of "data" whose "id" is a string, up to kMaxServiceModels. Entries without
// one are skipped and do not use up the cap: for {"data":[{"id":"a"},{"id":7},"b"]} the count is
// 1. Equal ids are not merged.
std::uint64_t count_text_ids(const json::value& answer) {
  std::uint64_t count = 0;
  const auto* data = member_array(answer, "data");
  if (!data) return 0;
  for (const auto& entry : *data) {
    if (count == kMaxServiceModels) break;
    const auto* object = entry.if_object();
    const auto* id = object ? object->if_contains("id") : nullptr;
    if (id && id->is_string()) ++count;
  }
  return count;
}

// Copies the usable entries out of the answer, so the result no longer depends on `tags`. Without
// a "models" array the cursor's source is null, its two iterators stay equal and the walk ends at
// once with an empty list.
json::array installed_models(const json::value& tags) {
  json::array installed;
  NamedModelEntryCursor cursor{.remaining = kMaxServiceModels, .source = member_array(tags, "models")};
  while (auto entry = next_named_model_entry(cursor)) installed.push_back(std::move(*entry));
  return installed;
}

// For a count of 1 and nothing loaded the text starts "Found 1 installed model."; for 2 with one
// loaded it starts "Found 2 installed models; a currently loaded model is preferred."
std::string ollama_found_text(std::size_t count, bool loaded) {
  return fmt::format("Found {} installed model{}{}. Connect to confirm chat capabilities.", count,
                     count == 1 ? "" : "s", loaded ? "; a currently loaded model is preferred" : "");
}

// Configured takes precedence over Ready. build_setup_draft accepts both, so a program that is
// already configured can still be drafted again.
Recommendation program_found(const ProgramSource& source, bool configured, const std::filesystem::path& program,
                             std::string version) {
  Recommendation found;
  found.id = source.id;
  found.name = source.name;
  found.status = configured ? RecommendationStatus::Configured : RecommendationStatus::Ready;
  found.available = true;
  // The path is later written as JSON text, so it is made valid UTF-8 here.
  found.executable = common::text::to_valid_utf8_lossy(program.native());
  found.version = std::move(version);
  found.description = source.found;
  return found;
}

// A configured source keeps the status Configured even when its program is gone; only `available`
// being false then tells build_setup_draft to refuse it.
Recommendation program_missing(const ProgramSource& source, bool configured) {
  const std::string description =
      configured ? fmt::format("{} is already configured, but its CLI was not available during this scan.",
                               source.message_name)
                 : fmt::format("No installed {} CLI was found. Install it or choose its executable path.",
                               source.message_name);
  return missing_service_recommendation(source.id, configured, description);
}

// Whether a run's output names this program in a version of its form.
bool accepted_version(const ProgramSource& source, const std::string& version) {
  // The word shows which program answered, and the check that it gave a version. "codex-cli
  // 0.46.0" passes for Codex, while "codex" alone has no version and "0.46.0" alone has no name.
  // Only the output is lowered, so `word` itself must be lower case.
  return common::text::ascii_lowered(version).find(source.word) != std::string::npos && source.version_check(version);
}

// Claude Code counts as configured through a provider entry or through the native setting; the
// probe and complete_list both ask here, so they cannot disagree.
bool claude_configured(const SetupContext& context) {
  return provider_configured(context.providers, "claude-code") || context.native_claude_enabled;
}

using ProbeResults = std::tuple<std::optional<Recommendation>, std::optional<Recommendation>,
                                std::optional<Recommendation>, std::optional<Recommendation>>;

// Asio's && runs the four operations at the same time and waits for all of them. Their results are
// joined into one flat tuple in operand order, and complete_list reads that tuple by index, so the
// two orders must change together. A probe that gives nothing does not stop the others.
Task<ProbeResults> run_probes(const SetupContext& context, std::chrono::milliseconds probe_limit, CancelFlag cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (probe_zeredazad(context, probe_limit, cancel) && probe_ollama(context, probe_limit, cancel) &&
                      detect_provider_cli(context, "codex", probe_limit, cancel) &&
                      detect_provider_cli(context, "claude-code", probe_limit, cancel));
}

// Builds the four entries in the order the records promise. A probe without a result is replaced
// by a missing entry whose configured state is worked out again from the context, since the
// probe's own finding is lost with it.
std::vector<Recommendation> complete_list(const SetupContext& context, ProbeResults results) {
  const auto& providers = context.providers;
  std::vector<Recommendation> list;
  auto take = [&](std::optional<Recommendation>& result, std::string_view id, bool configured, const char* text) {
    list.push_back(result ? std::move(*result) : missing_service_recommendation(id, configured, text));
  };
  take(std::get<0>(results), "zeredazad", provider_configured(providers, "zeredazad"), kZeredazadNotDone);
  take(std::get<1>(results), "ollama", has_local_ollama_provider(providers), kOllamaNotDone);
  take(std::get<2>(results), "codex", provider_configured(providers, "codex"), kCodexNotDone);
  take(std::get<3>(results), "claude-code", claude_configured(context), kClaudeNotDone);
  return list;
}

}  // namespace

// The context is taken by value and so lives in this coroutine while the run is awaited; the
// probes hold only references to it.
Task<OperationResult<SetupDiscovery>> detect_local_setup(SetupContext context, std::chrono::milliseconds probe_limit,
                                                         CancelFlag cancel) {
  // A flag that is set beforehand ends the run before a request is sent or a program started.
  if (cancel.is_set()) co_return std::unexpected(OperationError::cancelled());
  const auto limit = clamp_probe_limit(probe_limit);
  // The margin gives a probe that hits its own limit time to report that before the run limit
  // discards all results: a probe limit of 5000 ms makes a run limit of 5100 ms.
  const auto run_limit = limit + kSetupRunMargin;
  // Two layers come back: the outer is empty when the flag won the race, the inner when the run
  // limit passed. The first fails the run, the second only turns into four empty results below.
  auto joined = co_await common::async::detail::first_or_stop(
      common::async::with_timeout(run_probes(context, limit, cancel), run_limit), cancel.wait_quietly());
  // A probe that saw the flag gave nothing; a set flag fails the whole run
  // even when the join got there first.
  if (!joined || cancel.is_set()) co_return std::unexpected(OperationError::cancelled());
  // When the run limit passed first, no probe counts, finished or not.
  SetupDiscovery discovery;
  discovery.recommendations = complete_list(context, joined->value_or(ProbeResults{}));
  // Taken after the probes, so it marks the end of the scan and not its start.
  discovery.checked_at = checked_at_text(std::chrono::system_clock::now());
  co_return discovery;
}

// Sends one request for the model list. Any failure but cancellation, a timeout or an error from
// the service alike, gives the not-running entry.
Task<std::optional<Recommendation>> probe_zeredazad(const SetupContext& context, std::chrono::milliseconds probe_limit,
                                                    CancelFlag cancel) {
  const bool configured = provider_configured(context.providers, "zeredazad");
  const auto deadline = Clock::now() + clamp_probe_limit(probe_limit);
  auto answer = co_await ask_service(kZeredazadEndpoint, kZeredazadModelsPath, "Bearer " + context.local_service_bearer,
                                     deadline, cancel);
  if (!answer) {
    if (is_cancellation(answer.error())) co_return std::nullopt;
    co_return missing_service_recommendation("zeredazad", configured, kZeredazadNotRunning);
  }
  const auto count = count_text_ids(*answer);
  Recommendation found;
  found.id = "zeredazad";
  found.name = "Zeredazad";
  // A configured service stays Configured even with no models, while the description below follows
  // the count alone. With a count of 0 it is therefore Configured, yet its text asks for a model
  // to be loaded.
  found.status = configured  ? RecommendationStatus::Configured
                 : count > 0 ? RecommendationStatus::Ready
                             : RecommendationStatus::NeedsModel;
  found.available = true;
  found.url = kZeredazadBaseUrl;
  // Only the number is reported for this service; `models` stays absent and is left out of the
  // JSON.
  found.model_count = count;
  found.description = count > 0 ? kZeredazadReady : kZeredazadNeedsModel;
  co_return found;
}

// Asks first for the installed and then for the running models. The first answer decides whether
// the service is there at all; the second only improves the choice of the preferred model.
Task<std::optional<Recommendation>> probe_ollama(const SetupContext& context, std::chrono::milliseconds probe_limit,
                                                 CancelFlag cancel) {
  const bool configured = has_local_ollama_provider(context.providers);
  // One limit covers both requests.
  const auto deadline = Clock::now() + clamp_probe_limit(probe_limit);
  auto tags = co_await ask_service(kOllamaEndpoint, kOllamaTagsPath, std::nullopt, deadline, cancel);
  if (!tags) {
    if (is_cancellation(tags.error())) co_return std::nullopt;
    co_return missing_service_recommendation("ollama", configured, kOllamaNotRunning);
  }
  // Without an answer here no model is known to be running; nothing more.
  auto ps = co_await ask_service(kOllamaEndpoint, kOllamaPsPath, std::nullopt, deadline, cancel);
  // Stays empty when the second request fails, and that includes cancellation; detect_local_setup
  // looks at the flag again itself, so a cancelled run fails all the same.
  json::array running;
  if (ps) {
    if (const auto* models = member_array(*ps, "models")) running = *models;
  }
  // The models are picked from the filtered list, so a preferred or loaded model is one that the
  // recommendation also lists.
  json::array installed = installed_models(*tags);
  auto [preferred, loaded] = pick_ollama_models(installed, running);

  Recommendation found;
  found.id = "ollama";
  found.name = "Ollama";
  found.available = true;
  found.url = kOllamaBaseUrl;
  // Being configured outweighs the model list, so this status can come with an empty `models` and
  // no preferred model.
  if (configured) {
    found.status = RecommendationStatus::Configured;
    found.description = kOllamaConfigured;
  } else if (!installed.empty()) {
    found.status = RecommendationStatus::Ready;
    found.description = ollama_found_text(installed.size(), loaded.has_value());
  } else {
    found.status = RecommendationStatus::NeedsModel;
    found.description = kOllamaNeedsModel;
  }
  // The moves come last because the status and description above still read the list's size and
  // whether a model is loaded.
  found.models = std::move(installed);
  found.preferred_model_id = std::move(preferred);
  found.loaded_model_id = std::move(loaded);
  co_return found;
}

// Tries the candidates in the order of cli_candidates and takes the first program whose version
// text is accepted. One that fails, times out or prints something else only leads to the next; the
// source is missing once none is left or the cap is reached.
Task<std::optional<Recommendation>> detect_provider_cli(const SetupContext& context, std::string id,
                                                        std::chrono::milliseconds probe_limit, CancelFlag cancel) {
  // Any id other than "codex" selects Claude Code, so the caller has to pass one of the two known
  // ids.
  const ProgramSource& source = id == kCodexSource.id ? kCodexSource : kClaudeSource;
  const bool configured = source.codex ? provider_configured(context.providers, "codex") : claude_configured(context);
  const auto limit = clamp_probe_limit(probe_limit);
  // Holds the programs already started. Different candidates can resolve to the same path, and
  // this keeps such a program from running twice.
  std::vector<std::filesystem::path> taken;
  for (const auto& candidate : cli_candidates(context, source.codex)) {
    // The cap counts programs that were run; candidates that do not resolve, cannot be launched or
    // repeat an earlier one are free.
    if (taken.size() == kMaxProgramsRun) break;
    auto program = resolve_cli_candidate(candidate, context.path);
    if (!program || !is_launchable_executable(*program)) continue;
    if (std::find(taken.begin(), taken.end(), *program) != taken.end()) continue;
    taken.push_back(*program);
    // Checked just before the start, so that no further program is launched once the flag is set.
    if (cancel.is_set()) co_return std::nullopt;
    // The limit applies to each program anew, unlike the shared deadline in probe_ollama; in a
    // full detection the run limit bounds the sum.
    auto output = co_await race_cancel_flag(
        cancel, within(limit, probe_program_version(*program, limit, cancel, context.app_lock)));
    if (!output) {
      if (is_cancellation(output.error())) co_return std::nullopt;
      continue;
    }
    auto version = clean_version_text(*output);
    if (accepted_version(source, version)) co_return program_found(source, configured, *program, std::move(version));
  }
  co_return program_missing(source, configured);
}

Recommendation missing_service_recommendation(std::string_view id, bool configured, std::string description) {
  const auto source = std::find_if(kSources.begin(), kSources.end(), [id](const Source& s) { return s.id == id; });
  Recommendation missing;
  missing.id = id;
  // An id outside kSources gets the name "Claude Code", while `id` keeps the text that was passed.
  missing.name = source == kSources.end() ? "Claude Code" : source->name;
  missing.status = configured ? RecommendationStatus::Configured : RecommendationStatus::NotFound;
  missing.available = false;
  // Ollama's entry has its address and an empty list even when missing, so the JSON shows "models"
  // as [] where an absent value would be left out.
  if (id == "ollama") {
    missing.url = kOllamaBaseUrl;
    missing.models = json::array();
  }
  missing.description = std::move(description);
  return missing;
}

// The protocol equals the id except for "claude-code", whose protocol is "claude-native". Either
// match is enough, so a provider of another kind that speaks "codex" counts as Codex.
bool provider_configured(const std::vector<ProviderSummary>& providers, std::string_view id) {
  const std::string_view protocol = id == "claude-code" ? "claude-native" : id;
  return std::any_of(providers.begin(), providers.end(), [&](const ProviderSummary& provider) {
    return provider.kind == id || provider.protocol == protocol;
  });
}

// A provider in mode "cloud" does not use the local server and is passed over; any other mode, an
// empty one included, counts as local.
bool has_local_ollama_provider(const std::vector<ProviderSummary>& providers) {
  return std::any_of(providers.begin(), providers.end(), [](const ProviderSummary& provider) {
    return (provider.kind == "ollama" || provider.protocol == "ollama") && provider.mode != "cloud";
  });
}

// The text is made valid UTF-8 before the cut, so that the cut counts whole characters, and
// trimmed after it, so that a space left at the cut goes too. Only the ESC byte is dropped: the
// "[1m" of a colour sequence stays as plain text.
std::string clean_version_text(std::string_view output) {
  std::string without_escapes;
  without_escapes.reserve(output.size());
  for (char c : output) {
    if (c != '\x1b') without_escapes.push_back(c);
  }
  const std::string valid = common::text::to_valid_utf8_lossy(without_escapes);
  return std::string(common::text::trim(common::text::truncate_scalars(valid, kMaxVersionChars)));
}

bool is_codex_version(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two
  // characters. In "codex-cli 0.46.0" the match is "0.4"; "1.x" has none.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (digit(text[i]) && text[i + 1] == '.' && digit(text[i + 2])) return true;
  }
  return false;
}

// "1.0.51 (Claude Code)" has the first word "1.0.51" with the parts 1, 0 and 51 and passes.
// "2.1.0-beta" passes too, since the third part only has to start with a digit, but "v1.0.5" and
// "1.0" fail. Parts after the third are not looked at.
bool is_claude_version(std::string_view text) {
  // Must stay a named local: the views below point into it.
  const std::string words = common::text::collapse_whitespace(text);
  const std::string_view first = std::string_view(words).substr(0, words.find(' '));
  auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::vector<std::string_view> parts;
  std::string_view rest = first;
  // Splits at every dot and keeps empty parts, so "1.0." gives "1", "0" and ""; the emptiness test
  // in the return guards the look at the third part's first character.
  while (true) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts.size() >= 3 && digits(parts[0]) && digits(parts[1]) && !parts[2].empty() && parts[2][0] >= '0' &&
         parts[2][0] <= '9';
}

std::optional<json::value> next_named_model_entry(NamedModelEntryCursor& cursor) {
  // The first step opens the list and clears `source`, so that later steps go on from `next`;
  // otherwise each would start again at the first entry. The list must outlive the cursor and stay
  // unchanged during the walk.
  if (cursor.source) {
    cursor.next = cursor.source->begin();
    cursor.end = cursor.source->end();
    cursor.source = nullptr;
  }
  while (cursor.remaining > 0 && cursor.next != cursor.end) {
    const json::value& entry = *cursor.next++;
    const auto name = model_name_field(entry);
    // Skipped before `remaining` is lowered, so entries that are nameless or have too long a name
    // do not use up the cap.
    if (!name || name->size() > kMaxModelNameBytes) continue;
    --cursor.remaining;
    return entry;
  }
  // When the cap ended the walk, entries may be left over; moving to the end keeps the walk
  // finished even if `remaining` is raised later.
  cursor.next = cursor.end;
  return std::nullopt;
}

// A "name" that is present decides alone: {"name":7,"model":"a"} gives nothing, while
// {"model":"a"} gives "a".
std::optional<std::string> model_name_field(const json::value& entry) {
  const auto* object = entry.if_object();
  if (!object) return std::nullopt;
  if (const auto* name = object->if_contains("name")) {
    if (const auto* text = name->if_string()) return std::string(*text);
    return std::nullopt;
  }
  if (const auto* model = object->if_contains("model")) {
    if (const auto* text = model->if_string()) return std::string(*text);
  }
  return std::nullopt;
}

// Loaded is the first running model that is also installed, by exact name; preferred is that one
// or else the first installed. With a, b, c installed and x, c, b running, both are c. With
// nothing running, preferred is a and loaded is absent.
std::pair<std::optional<std::string>, std::optional<std::string>> pick_ollama_models(const json::array& installed,
                                                                                     const json::array& running) {
  std::optional<std::string> loaded;
  for (const auto& entry : running) {
    const auto name = model_name_field(entry);
    // Without this, a nameless running entry would equal a nameless installed one, as two empty
    // optionals compare equal.
    if (!name) continue;
    const bool is_installed = std::any_of(installed.begin(), installed.end(),
                                          [&](const json::value& model) { return model_name_field(model) == name; });
    if (is_installed) {
      loaded = name;
      break;
    }
  }
  std::optional<std::string> preferred = loaded;
  if (!preferred && !installed.empty()) preferred = model_name_field(installed.front());
  return {std::move(preferred), std::move(loaded)};
}

std::string checked_at_text(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // Rounds down and not towards zero, so the fraction is not negative even before 1970: a quarter
  // second before the epoch is second -1 plus 750,000,000 ns, written 1969-12-31T23:59:59.75Z.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  if (!::gmtime_r(&whole, &utc) || utc.tm_year + 1900 < 0 || utc.tm_year + 1900 > 9999) return kEpochText;
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                 utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits first keeps the leading zeros that give the fraction its value:
    // 5,000,000 ns becomes "005000000" and then ".005". As `nanos` is not zero, the stripping
    // stops at a digit.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "Z";
}

}  // namespace brackmoor::platform
