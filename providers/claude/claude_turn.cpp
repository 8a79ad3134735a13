/*
 * Runs one turn from its checks to its outcome. run_claude_turn validates the request, writes a
 * private settings file, launches the program and lets run_claude_session drive it, while the
 * read_message callback feeds each line into a shared ClaudeStreamState. The permission handler
 * holds the same stream, so the state is read under its lock. Success and failure both pass
 * through one shutdown sequence, and both results are built from a copy of the state taken after
 * it. The helpers before it settle the time limit, the command line, the first user line and the
 * session id to keep.
 */
#include "providers/claude/claude_turn.h"

#include "common/async/timeouts.h"
#include "common/text/ids.h"
#include "providers/claude/claude_input.h"
#include "providers/claude/claude_launch.h"
#include "providers/claude/claude_review.h"
#include "providers/claude/claude_session.h"
#include "providers/claude/claude_stream.h"
#include "providers/claude/claude_stream_state.h"
#include "providers/claude/claude_usage.h"
#include "providers/claude/compaction_policy.h"
#include "providers/claude_cli/claude_detection.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace claude_turn_local {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Decides both whether "--effort" is passed and whether the outcome names an effort, so the
// outcome never reports one that was left off the command line.
bool lists_effort(const NativeModelOptions& options, const std::optional<std::string>& effort) {
  if (!effort || effort->empty()) return false;
  return std::find(options.efforts.begin(), options.efforts.end(), *effort) != options.efforts.end();
}

// Also true for an empty list, for which a resumed session then sends an empty joined text.
bool all_from_user(const std::vector<NativeMessage>& messages) {
  return std::all_of(messages.begin(), messages.end(), [](const NativeMessage& m) { return m.role == "user"; });
}

/// The first user line: the rendered history, or for a resumed session the
/// new text alone.
std::expected<bj::object, ProviderError> first_user_line(const ClaudeTurnRequest& request) {
  if (request.session_mode.kind != ClaudeSessionMode::Kind::Resume) {
    return build_claude_history_line(request.messages);
  }
  // New text alone is joined with blank lines: "a" and "b" become "a\n\nb".
  if (all_from_user(request.messages)) {
    std::string joined;
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += request.messages[i].content;
    }
    return build_claude_user_line(joined, request.messages);
  }
  // With other roles among the messages, the history is rendered first and its text is then taken
  // out and wrapped as an ordinary user line.
  auto history = build_claude_history_line(request.messages);
  if (!history) return history;
  std::string text;
  const bj::value line(std::move(*history));
  // Passing an error code makes a path that is not there give null instead of an exception, and
  // the text then stays empty.
  std::error_code missing;
  if (const bj::value* found = line.find_pointer("/message/content/0/text", missing); found && found->is_string()) {
    text = std::string(found->get_string());
  }
  return build_claude_user_line(text, request.messages);
}

/// The session id the chat keeps for a later resume.
std::optional<std::string> kept_session_id(const ClaudeSessionMode& mode, const std::optional<std::string>& reported,
                                           const std::string& generated) {
  // The id the program reported wins over the one this side knows, which is the generated id for a
  // new session and the saved id for a resumed one. An ephemeral session keeps none, even if one
  // was reported.
  switch (mode.kind) {
    case ClaudeSessionMode::Kind::Ephemeral:
      return std::nullopt;
    case ClaudeSessionMode::Kind::NewSession:
      return reported ? reported : std::optional<std::string>(generated);
    case ClaudeSessionMode::Kind::Resume:
      return reported ? reported : std::optional<std::string>(mode.saved_id);
  }
  return std::nullopt;
}

// Gives an explicit null for a missing key, so the outcome's details have the same keys for every
// result.
bj::value member_or_null(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  return found ? *found : bj::value(nullptr);
}

}  // namespace claude_turn_local

// With no requested limit, "chat" runs unlimited and any other purpose gets 900 seconds. A
// requested zero means no limit; other values are held between 1 and 1800 seconds, so 500 ms
// becomes 1 s, an hour becomes 1800 s and a negative value becomes 1 s.
std::optional<std::chrono::nanoseconds> effective_claude_time_limit(std::optional<std::chrono::nanoseconds> requested,
                                                                    std::string_view purpose) {
  using namespace claude_turn_local;
  if (!requested) {
    if (purpose == "chat") return std::nullopt;
    return seconds(900);
  }
  // Tested before the lower bound, which would otherwise turn zero into one second.
  if (requested->count() == 0) return std::nullopt;
  if (*requested < seconds(1)) return seconds(1);
  if (*requested > seconds(1800)) return seconds(1800);
  return requested;
}

// Prefers the resolved model when it is a valid id. The "[1m]" mark is carried over from the wire
// id but never doubled: model "m" with wire id "m[1m]" gives "m[1m]", and a model that already has
// the mark stays as it is.
std::string claude_model_argument(const NativeModelOptions& options) {
  std::string model = options.resolved_model && is_valid_model_id(*options.resolved_model) ? *options.resolved_model
                                                                                            : options.model_id;
  if (options.wire_id && options.wire_id->find("[1m]") != std::string::npos &&
      model.find("[1m]") == std::string::npos) {
    model += "[1m]";
  }
  return model;
}

// Expects finished facts: the settings path is always passed, and the generated session id is used
// only for a new session, the one case in which run_claude_turn fills it.
std::vector<std::string> claude_turn_arguments(const ClaudeTurnRequest& request, const ClaudeArgumentFacts& facts) {
  std::vector<std::string> args = claude_cli_arguments(request.session_mode);
  if (request.session_mode.kind == ClaudeSessionMode::Kind::NewSession) {
    args.insert(args.end(), {"--session-id", facts.generated_session_id});
  }
  const bool read_only = request.runtime.access == NativeAccess::Read;
  args.insert(args.end(), {"--model", claude_model_argument(request.model_options), "--permission-mode",
                           read_only ? "plan" : "default", "--disallowedTools", kClaudeDisallowedTools});
  args.insert(args.end(), facts.policy_args.begin(), facts.policy_args.end());
  if (claude_turn_local::lists_effort(request.model_options, request.effort)) {
    args.insert(args.end(), {"--effort", *request.effort});
  }
  // Turning tools off takes precedence over read access, so the read-only tool list is passed only
  // when tools are offered at all. The permission mode above follows the access in both cases.
  if (!request.runtime.tools_offered) {
    args.insert(args.end(), {"--safe-mode", "--tools", "", "--disallowedTools", "mcp__*"});
  } else if (read_only) {
    args.insert(args.end(), {"--tools", kClaudeReadOnlyTools});
  }
  if (facts.mcp_config) args.insert(args.end(), {"--mcp-config", *facts.mcp_config});
  args.insert(args.end(), {"--settings", facts.settings_path});
  return args;
}

// Takes the request by value, so the coroutine owns it and can use it after each suspension,
// whatever the caller does with its own.
common::async::Task<ClaudeTurnResult> run_claude_turn(ClaudeTurnRequest request) {
  using namespace claude_turn_local;
  const std::optional<nanoseconds> limit = effective_claude_time_limit(request.time_limit, request.runtime.purpose);

  // A model value that begins with "-" would read as an option.
  const std::string model_argument = claude_model_argument(request.model_options);
  if (!is_valid_model_id(request.model_options.model_id) || request.runtime.project_folder.empty() ||
      model_argument.starts_with("-")) {
    co_return std::unexpected(new_provider_error(kProviderErrorInvalid, kClaudeChooseModelText));
  }
  // Checked before detection and launch, so a malformed saved id never reaches the command line.
  if (request.session_mode.kind == ClaudeSessionMode::Kind::Resume &&
      !looks_like_session_uuid(request.session_mode.saved_id)) {
    co_return std::unexpected(new_provider_error(kProviderErrorInvalid, kClaudeInvalidSessionText));
  }

  auto detected = co_await detect_claude_cli(request.executable_override, request.cancel);
  if (!detected) co_return std::unexpected(std::move(detected.error()));
  if (!detected->available) co_return std::unexpected(new_provider_error(kProviderErrorLaunch, detected->message));

  // Needs the detected version, so it has to follow detection. The same policy then feeds the
  // arguments, the settings file, the environment and the session input, which keeps the four in
  // agreement.
  const CompactionPolicy policy =
      compute_compaction_policy(request.model_options.context_window, request.compaction, detected->version);
  emit_native_event(*request.host, native_event::CompactionPolicy{.policy = write_compaction_policy(policy)});

  ClaudeArgumentFacts facts{.policy_args = policy.args,
                            .generated_session_id = {},
                            .mcp_config = std::nullopt,
                            .settings_path = {}};
  if (request.session_mode.kind == ClaudeSessionMode::Kind::NewSession) {
    facts.generated_session_id = common::text::new_uuid_v4();
  }
  // Without offered tools the config is neither checked nor passed, and the review context then
  // records that no bridge is attached.
  if (request.runtime.tools_offered && request.mcp_config_path) {
    if (auto refused = check_private_mcp_config(*request.mcp_config_path)) co_return std::unexpected(std::move(*refused));
    facts.mcp_config = request.mcp_config_path->string();
  }
  // Built before the folder and the process exist, so a refused message has nothing to undo.
  auto first_line = first_user_line(request);
  if (!first_line) co_return std::unexpected(std::move(first_line.error()));
  // Detection may have taken a while, so a cancellation in the meantime ends the turn before
  // anything is created or launched.
  if (request.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());

  auto created = create_private_temp_dir(kClaudeSettingsDirPrefix);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Held in an optional so that it can be given up at a chosen point after the program has
  // stopped; an early co_return gives it up through its destructor.
  std::optional<PrivateTempDir> folder(std::move(*created));
  const std::filesystem::path settings_file = folder->path() / "settings.json";
  if (!write_new_file(settings_file, bj::serialize(policy.settings))) {
    co_return std::unexpected(new_provider_error(kProviderErrorInvalid, kClaudeSettingsWriteText));
  }
  facts.settings_path = settings_file.string();

  const std::string request_id = common::text::new_uuid_v4();
  auto stream = std::make_shared<SharedClaudeStream>();
  auto review = std::make_shared<PermissionContext>();
  review->runtime = request.runtime;
  review->host = request.host;
  review->stream = stream;
  review->cache = std::make_shared<ToolReviewCache>();
  review->turn_token = request.cancel.child();
  review->mcp_bridge_attached = facts.mcp_config.has_value();
  // Taken now because review is moved into the permission handler below, while the token is still
  // needed at shutdown.
  const common::async::CancellationToken child = review->turn_token;

  const ClaudeEnvironment environment = scrub_cli_environment(&policy);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto launched = launch_claude_cli(executor, detected->path, request.runtime.project_folder,
                                    claude_turn_arguments(request, facts), environment,
                                    make_permission_handler(std::move(review)), request.read_pool);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  std::shared_ptr<ClaudeControlSession> session = std::move(*launched);

  // Shared because input is moved into the session, yet the usage record needs to know afterwards
  // whether the prompt went out.
  auto prompt_sent = std::make_shared<std::atomic<bool>>(false);
  ClaudeSessionInput input;
  input.append_system_prompt = request.instructions;
  input.cancel = request.cancel;
  input.stream = stream;
  // Host and options are captured by value, so the callback does not depend on this function's
  // request.
  input.read_message = [host = request.host, options = request.model_options](ClaudeStreamState& state,
                                                                              const bj::value& message) {
    read_claude_stream_message(state, *host, options, message);
  };
  input.prompt = std::move(*first_line);
  input.prompt_sent = prompt_sent;
  input.host = request.host;
  input.model_id = request.model_options.model_id;
  input.second_model_id = request.model_options.resolved_model;
  input.preferred_window = request.model_options.context_window;
  input.fallback_window = request.model_options.model_context_window;
  input.policy = write_compaction_policy(policy);

  // Only a starting value; both branches below replace it.
  std::expected<ClaudeSessionSuccess, ProviderError> ended = std::unexpected(cancelled_error());
  if (limit) {
    // The limit covers the session alone, not detection or launch. Running out of time does not
    // return from here, so the shutdown below still takes place.
    auto within = co_await common::async::with_timeout(run_claude_session(*session, std::move(input)), *limit);
    if (within) {
      ended = std::move(*within);
    } else {
      ended = std::unexpected(new_provider_error(kProviderErrorTimeout, kClaudeTimeLimitText));
    }
  } else {
    ended = co_await run_claude_session(*session, std::move(input));
  }

  // Reviews waiting on the user give up first, then the program's requests
  // and the engine's waits, and only then does the program go.
  child.cancel();
  session->close_requests();
  co_await session->stop();
  // Must follow stop(), since the program was started with a settings path inside this folder.
  folder.reset();

  ClaudeStreamState state;
  std::optional<NativeUsageRecord> usage;
  {
    auto held = stream->lock();
    usage = build_claude_usage_record(request, *held, request_id, prompt_sent->load(),
                                      ended ? nullptr : &ended.error());
    // Copied under the lock so that the results can be built without holding it. The usage record
    // is made in the same scope because it reads the shared state directly.
    state = *held;
  }
  // Worked out before the two outcomes part, so a failed turn also hands back an id from which the
  // chat can resume.
  std::optional<std::string> session_id =
      kept_session_id(request.session_mode, state.session_id, facts.generated_session_id);

  if (!ended) {
    ProviderError failure = std::move(ended.error());
    // Whatever part of the answer had arrived before the failure is handed on as the detail.
    failure.detail = state.answer_text;
    failure.usage = std::move(usage);
    failure.session_id = std::move(session_id);
    // Only ever sets the flag, so a true value that the session already put into the error is
    // kept.
    if (state.tool_ran()) failure.work_may_have_run = true;
    co_return std::unexpected(std::move(failure));
  }

  ClaudeTurnOutcome outcome;
  // Copies the answer text, which is moved into outcome.answer further down; the order of the two
  // matters.
  outcome.message = bj::object{{"role", "assistant"}, {"content", state.answer_text}};
  // Usage and details have to be read out of the result before it is moved into the outcome below.
  if (const bj::value* cli_usage = ended->result.if_contains("usage")) outcome.cli_usage = *cli_usage;
  outcome.usage_record = std::move(usage);
  outcome.details = bj::object{{"subtype", member_or_null(ended->result, "subtype")},
                               {"num_turns", member_or_null(ended->result, "num_turns")}};
  outcome.reported_model = state.last_reported_model;
  if (lists_effort(request.model_options, request.effort)) outcome.effort = request.effort;
  outcome.session_id = std::move(session_id);
  outcome.request_id = request_id;
  outcome.result = std::move(ended->result);
  outcome.context_report = std::move(ended->context_report);
  outcome.answer = std::move(state.answer_text);
  outcome.thinking = std::move(state.thinking_text);
  co_return outcome;
}

}  // namespace brackmoor::providers
