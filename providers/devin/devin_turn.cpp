/*
 * Starts the Devin program and holds one ACP conversation with it over its input and output
 * queues. The steps run in a fixed order: initialize, open a session, set mode and effort, then
 * prompt, with each request waiting for its reply before the next is sent. While a request waits,
 * the same loop hands Devin's other messages to handle_devin_message, so updates and permission
 * requests are served in arrival order. The first failure ends the conversation, and the program
 * is stopped whichever way it ended. The session's queue handles are valid only between the start
 * and that stop.
 */
#include "providers/devin/devin_turn.h"

#include "common/async/cancellation_token.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/os/files.h"
#include "common/text/text.h"
#include "providers/api/json_fields.h"
#include "providers/devin/devin_lookup.h"
#include "providers/devin/devin_messages.h"
#include "providers/devin/devin_prompt.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace rpc = common::jsonrpc;
using DevinResult = std::expected<bj::value, ProviderError>;
using DevinDone = std::expected<void, ProviderError>;

// The longest output line accepted from the program, 8 * 1024 * 1024 bytes.
constexpr std::uint64_t kDevinMaxLineBytes = 8'388'608;
constexpr std::size_t kDevinErrorChars = 1200;
// Far larger than any bridge configuration; the file is the engine's own.
constexpr std::uint64_t kDevinMcpConfigMaxBytes = 4 * 1024 * 1024;

constexpr std::string_view kDevinNoAcpText = "This Devin CLI does not support ACP v1.";
constexpr std::string_view kDevinNoHttpMcpText =
    "Update Devin CLI to a version with ACP HTTP MCP support to use Wrenhollow tools.";
constexpr std::string_view kDevinNoSessionText = "Devin did not return a session ID.";
constexpr std::string_view kDevinNoPlanModeText =
    "This Devin CLI does not advertise a read-only plan mode. Use Ask before changes or Full access.";
constexpr std::string_view kDevinCancelledText = "Devin cancelled this turn.";
constexpr std::string_view kDevinInputClosedText = "Devin closed its input pipe.";
constexpr std::string_view kDevinTimedOutText = "Devin did not finish the protocol request in time.";
constexpr std::string_view kDevinRejectedText = "Devin rejected this request.";
constexpr std::string_view kDevinNoResultText = "Devin returned no protocol result.";
constexpr std::string_view kDevinFolderNotUtf8Text = "The project folder's path is not valid UTF-8 text.";

ProviderError devin_error(std::uint8_t kind, std::string_view text) {
  return new_provider_error(kind, std::string(text));
}

bool is_text(const bj::value* value, std::string_view expected) {
  return value && value->is_string() && value->get_string() == expected;
}

// A notification has no id and so gets no reply; the sign that Devin obeyed is its reply to the
// request still open. The line is offered without waiting, so a full queue cannot delay the stop.
common::async::Task<void> queue_session_cancel(DevinSession& session) {
  bj::object params;
  params["sessionId"] = session.session_id;
  offer_json_line(*session.input, bj::value(session.peer.envelope().notification("session/cancel", std::move(params))));
  co_return;
}

// The turn has already failed as stopped; this only gives Devin the grace to
// read "session/cancel" and answer the prompt before it is killed. Whatever
// it sends meanwhile is dropped.
common::async::Task<void> let_devin_close_prompt(DevinSession& session, rpc::Call& prompt) {
  // Fixed once, so the grace covers the whole wait and does not start again with each line.
  const auto deadline = std::chrono::steady_clock::now() + session.request.deadlines.cancel_grace;
  for (;;) {
    // Looked at before each line, so a program that never stops writing
    // still gets no more than its grace.
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    if (auto item = session.output->try_pop()) {
      const auto* message = std::get_if<bj::value>(&*item);
      // An item that is not a JSON message means there is no reply left to wait for.
      if (!message) co_return;
      (void)session.peer.receive(*message);
      // receive() must run first: it is what hands the reply to the open call. The reply's content
      // does not matter here, since the caller reports the stop either way.
      if (prompt.try_reply()) co_return;
      continue;
    }
    if (session.output->finished()) co_return;
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) co_return;
    if (!co_await common::async::with_timeout(session.output->wait_readable(), remaining)) co_return;
  }
}

enum class DevinWait { Ready, Cancelled, Deadline };

// Readiness is raced, never the pop itself, so a lost race consumes nothing.
common::async::Task<DevinWait> wait_devin_output(DevinSession& session,
                                                 std::chrono::steady_clock::time_point deadline) {
  const auto& cancel = session.request.cancel;
  // Cancellation is tested before the time, so a turn that is both stopped and late is reported as
  // stopped.
  if (cancel.is_cancelled()) co_return DevinWait::Cancelled;
  const auto remaining = deadline - std::chrono::steady_clock::now();
  if (remaining <= std::chrono::steady_clock::duration::zero()) co_return DevinWait::Deadline;
  // Two results are nested here: an empty optional means the time ran out, false means the turn
  // was cancelled, and true means the queue can be read or has ended, which the caller's next pass
  // finds out.
  const std::optional<bool> ready =
      co_await common::async::with_timeout(common::async::run_until_cancelled(cancel, session.output->wait_readable()),
                                           remaining);
  if (!ready) co_return DevinWait::Deadline;
  co_return *ready ? DevinWait::Ready : DevinWait::Cancelled;
}

// Turns a peer reply into the request's value or an error. An empty reply counts as the program
// having ended, "error" wins over "result" when both are there, and a result of null is still a
// success because only the member's presence is tested.
DevinResult protocol_result(rpc::Reply reply) {
  if (!reply) return std::unexpected(devin_error(kProviderErrorEnded, kDevinStoppedText));
  const bj::object& response = *reply;
  if (const bj::value* error = response.if_contains("error")) {
    // find_member is used because "error" may be something other than an object; without a text
    // message the fixed rejection text stands in.
    const bj::value* text = find_member(*error, "message");
    const std::string_view message =
        text && text->is_string() ? std::string_view(text->get_string()) : kDevinRejectedText;
    return std::unexpected(new_provider_error(kProviderErrorRequest, clean_cli_text(message, kDevinErrorChars)));
  }
  if (const bj::value* result = response.if_contains("result")) return *result;
  return std::unexpected(devin_error(kProviderErrorProtocol, kDevinNoResultText));
}

// The number 1 may be held as a signed or an unsigned integer. The text "1" and the double 1.0 do
// not count.
bool is_integer_one(const bj::value* value) {
  return value && ((value->is_int64() && value->get_int64() == 1) || (value->is_uint64() && value->get_uint64() == 1));
}

bj::object acp_header_entry(std::string_view name, const bj::value& value) {
  bj::object entry;
  entry["name"] = name;
  entry["value"] = value;
  return entry;
}

// Turns the configuration's map of servers into the list "session/new" takes. {"mcpServers":
// {"files": {"url": U}}} becomes [{"type": "http", "name": "files", "url": U, "headers": []}]; a
// server without a url gets null.
std::expected<bj::array, ProviderError> mcp_server_entries(const std::filesystem::path& config_path) {
  auto text = common::os::read_bounded_file(config_path, kDevinMcpConfigMaxBytes);
  if (!text) {
    // Only an Io failure supplies its own system error; the other kinds of failure are described
    // as EINVAL.
    const std::error_code io = text.error().kind == common::os::BoundedReadFailure::Io
                                   ? text.error().io
                                   : common::os::error_of(EINVAL);
    return std::unexpected(new_provider_error(kProviderErrorInvalid, common::os::describe_error(io)));
  }
  auto config = common::json::parse(*text);
  if (!config) return std::unexpected(new_provider_error(kProviderErrorInvalid, config.error().display()));
  bj::array entries;
  const bj::value* servers = find_member(*config, "mcpServers");
  // A configuration without a server map is not an error; the session simply opens with no
  // servers.
  if (!servers || !servers->is_object()) return entries;
  for (const auto& [name, server] : servers->get_object()) {
    bj::object entry;
    entry["type"] = "http";
    entry["name"] = name;
    const bj::value* url = find_member(server, "url");
    entry["url"] = url ? *url : bj::value(nullptr);
    entry["headers"] = acp_header_list(find_member(server, "headers"));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The result points into session_result, so it is usable only while that value lives; converse
// keeps the "session/new" result to its end for this reason. Modes without the id "plan" are
// passed over, whatever their names say.
const bj::value* find_plan_mode(const bj::value& session_result) {
  const bj::value* modes = find_member(session_result, "modes");
  const bj::value* available = modes ? find_member(*modes, "availableModes") : nullptr;
  if (!available || !available->is_array()) return nullptr;
  for (const bj::value& mode : available->get_array()) {
    if (is_text(find_member(mode, "id"), "plan")) return &mode;
  }
  return nullptr;
}

std::expected<const bj::value*, ProviderError> require_plan_mode(const bj::value& session_result) {
  if (const bj::value* mode = find_plan_mode(session_result)) return mode;
  return std::unexpected(devin_error(kProviderErrorInvalid, kDevinNoPlanModeText));
}

// Compares against each entry's "value"; an option without a list of values offers nothing.
bool offers_config_value(const bj::value& option, std::string_view value) {
  const bj::value* values = find_member(option, "options");
  if (!values || !values->is_array()) return false;
  for (const bj::value& entry : values->get_array()) {
    if (is_text(find_member(entry, "value"), value)) return true;
  }
  return false;
}

// The first entry that is the reasoning-effort option, by category or id.
const bj::value* effort_option(const bj::value& session_result) {
  // The returned pointer borrows from session_result, just as the plan mode's does.
  const bj::value* options = find_member(session_result, "configOptions");
  if (!options || !options->is_array()) return nullptr;
  for (const bj::value& option : options->get_array()) {
    if (is_text(find_member(option, "category"), "thought_level") || is_text(find_member(option, "id"), "reasoning_effort")) {
      return &option;
    }
  }
  return nullptr;
}

// File access and the terminal are declared as not offered, which agrees with handle_devin_message
// refusing requests other than permission ones. Offering one here would need a handler there.
bj::object initialize_params() {
  bj::object client_info;
  client_info["name"] = "Wrenhollow";
  client_info["version"] = "0.9.2";
  bj::object fs;
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  bj::object capabilities;
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = false;
  bj::object params;
  params["protocolVersion"] = 1;
  params["clientInfo"] = std::move(client_info);
  params["clientCapabilities"] = std::move(capabilities);
  return params;
}

bj::object session_params(const DevinSession& session) {
  bj::object params;
  params["sessionId"] = session.session_id;
  return params;
}

// The conversation on a running program; the caller stops the program.
common::async::Task<DevinDone> converse(DevinSession& session) {
  const DevinTurnRequest& request = session.request;
  auto initialized = co_await devin_request(session, "initialize", initialize_params());
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  // Checked before any session exists, so a program answering with protocol version 2, or with
  // none, is given nothing of the conversation.
  if (!is_integer_one(find_member(*initialized, "protocolVersion"))) {
    co_return std::unexpected(devin_error(kProviderErrorProtocol, kDevinNoAcpText));
  }
  bj::array servers;
  if (request.mcp_config_path) {
    const bj::value* agent = find_member(*initialized, "agentCapabilities");
    const bj::value* mcp = agent ? find_member(*agent, "mcpCapabilities") : nullptr;
    const bj::value* http = mcp ? find_member(*mcp, "http") : nullptr;
    // Asked only when a bridge configuration is given, since its servers are all passed as type
    // "http". An absent or non-boolean capability counts as no.
    if (!http || !http->is_bool() || !http->get_bool()) {
      co_return std::unexpected(devin_error(kProviderErrorProtocol, kDevinNoHttpMcpText));
    }
    auto entries = mcp_server_entries(*request.mcp_config_path);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    servers = std::move(*entries);
  }

  bj::object new_params;
  // run_devin_turn has already checked that this path is valid UTF-8, as JSON text must be.
  new_params["cwd"] = request.project_folder.string();
  new_params["mcpServers"] = std::move(servers);
  auto opened = co_await devin_request(session, "session/new", std::move(new_params));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const bj::value* session_id = find_member(*opened, "sessionId");
  if (!session_id || !session_id->is_string() || session_id->get_string().empty()) {
    co_return std::unexpected(devin_error(kProviderErrorProtocol, kDevinNoSessionText));
  }
  // From here on, updates and permission requests are matched against this id, and a stop also
  // sends "session/cancel".
  session.session_id = std::string(session_id->get_string());

  // Read access depends on Devin's plan mode as well as on the permission rules, so the turn fails
  // when that mode is missing or cannot be set. This has to finish before the prompt, or Devin
  // would begin in its default mode.
  if (request.access == NativeAccess::Read) {
    auto plan = require_plan_mode(*opened);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    bj::object params = session_params(session);
    // The dereference cannot meet null: the mode was chosen because its "id" is the text "plan".
    params["modeId"] = *find_member(**plan, "id");
    auto set = co_await devin_request(session, "session/set_mode", std::move(params));
    if (!set) co_return std::unexpected(std::move(set.error()));
  }

  if (request.effort) {
    const bj::value* option = effort_option(*opened);
    // An effort Devin does not list is skipped and the turn goes on with Devin's own setting, but
    // a listed one that Devin then rejects fails the turn.
    if (option && offers_config_value(*option, *request.effort)) {
      bj::object params = session_params(session);
      const bj::value* config_id = find_member(*option, "id");
      params["configId"] = config_id ? *config_id : bj::value(nullptr);
      params["value"] = *request.effort;
      auto set = co_await devin_request(session, "session/set_config_option", std::move(params));
      if (!set) co_return std::unexpected(std::move(set.error()));
    }
  }

  bj::object prompt_params = session_params(session);
  // Copied, not moved, because the usage estimate reads session.prompt after the turn.
  prompt_params["prompt"] = session.prompt;
  auto answered = co_await devin_request(session, "session/prompt", std::move(prompt_params));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  // Devin can answer the prompt successfully and still say it was cancelled; that is reported as a
  // cancelled error, so a partial answer is not taken for a finished one.
  if (is_text(find_member(*answered, "stopReason"), "cancelled")) {
    co_return std::unexpected(devin_error(kProviderErrorCancelled, kDevinCancelledText));
  }
  co_return DevinDone{};
}

}  // namespace

// ACP takes headers as a list of pairs, so {"A": "x", "B": "y"} becomes [{"name": "A", "value":
// "x"}, {"name": "B", "value": "y"}]. Null or a non-object gives an empty list.
bj::array acp_header_list(const bj::value* headers) {
  bj::array list;
  if (!headers || !headers->is_object()) return list;
  for (const auto& [name, value] : headers->get_object()) list.push_back(acp_header_entry(name, value));
  return list;
}

// Sends one request and serves Devin's messages until its reply arrives. The session's queues must
// be set, and a second request may not start meanwhile, as the peer allows one pending call.
common::async::Task<DevinResult> devin_request(DevinSession& session, std::string_view method, bj::value params) {
  // Never refused: the turn's requests go one at a time, and its peer has
  // no end of its own.
  std::expected<rpc::Call, rpc::CallError> call = session.peer.open_call();
  if (!call) co_return std::unexpected(devin_error(kProviderErrorEnded, kDevinStoppedText));
  const bj::value line(session.peer.envelope().request(call->id(), method, std::move(params)));
  const auto limit = method == "session/prompt" ? session.request.deadlines.prompt : session.request.deadlines.request;
  // Taken before the line is queued, so the wait for room and the wait for the reply share one
  // limit: with 30 seconds allowed and 10 spent on queueing, 20 remain for the answer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto& cancel = session.request.cancel;
  // The queue may be full of lines a program that stopped reading never
  // took: the wait for room ends with the turn or the deadline too.
  const std::optional<std::optional<bool>> queued = co_await common::async::with_timeout(
      common::async::run_until_cancelled(cancel, write_json_line(*session.input, line)), limit);
  // The three layers are unwrapped from the outside in: no value at all is a timeout, no inner
  // value is a stop by the user, and false is a closed input. The order is needed because each
  // test makes the next dereference valid.
  if (!queued) co_return std::unexpected(devin_error(kProviderErrorProtocol, kDevinTimedOutText));
  if (!*queued) co_return std::unexpected(devin_error(kProviderErrorCancelled, common::async::kStoppedByYouReason));
  if (!**queued) co_return std::unexpected(devin_error(kProviderErrorEnded, kDevinInputClosedText));
  // A prompt that never reached the input queue used nothing on the account.
  if (method == "session/prompt") session.prompt_sent = true;
  for (;;) {
    // Looked at before each line as well as while waiting, so a program
    // that never stops writing cannot hold off a stop or the deadline.
    DevinWait state = DevinWait::Ready;
    // The branches are ordered by priority: a stop beats the deadline, and both beat a waiting
    // line. finished() is asked only after try_pop found nothing, so lines already queued are
    // still handled when the program has exited.
    if (cancel.is_cancelled()) {
      state = DevinWait::Cancelled;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      state = DevinWait::Deadline;
    } else if (auto item = session.output->try_pop()) {
      auto* message = std::get_if<bj::value>(&*item);
      if (!message) co_return std::unexpected(devin_error(kProviderErrorEnded, kDevinStoppedText));
      const rpc::Received received = session.peer.receive(*message);
      // Must follow receive(), which files the reply with the call. Messages that arrived ahead of
      // the reply were handled in earlier passes, so the answer text is complete up to this point.
      if (std::optional<rpc::Reply> reply = call->try_reply()) co_return protocol_result(std::move(*reply));
      // A reply to nothing is dropped; everything else is Devin's.
      if (received.kind != rpc::Received::Kind::Stray) co_await handle_devin_message(session, *message);
      continue;
    } else if (session.output->finished()) {
      co_return std::unexpected(devin_error(kProviderErrorEnded, kDevinStoppedText));
    } else {
      state = co_await wait_devin_output(session, deadline);
    }
    switch (state) {
      case DevinWait::Ready:
        break;
      case DevinWait::Cancelled:
        // Before the session has an id there is nothing "session/cancel" could name, so the wait
        // is skipped and the program is left to the caller's stop.
        if (!session.session_id.empty()) {
          co_await queue_session_cancel(session);
          co_await let_devin_close_prompt(session, *call);
        }
        // The turn counts as stopped even if Devin's reply came in during the grace.
        co_return std::unexpected(devin_error(kProviderErrorCancelled, common::async::kStoppedByYouReason));
      case DevinWait::Deadline:
        co_return std::unexpected(devin_error(kProviderErrorProtocol, kDevinTimedOutText));
    }
  }
}

// Checks the folder, finds the program and starts it before touching the session, so a failure up
// to there leaves the queues unset and prompt_sent false.
common::async::Task<DevinDone> run_devin_turn(DevinSession& session) {
  const DevinTurnRequest& request = session.request;
  if (!common::text::is_valid_utf8(request.project_folder.string())) {
    co_return std::unexpected(devin_error(kProviderErrorInvalid, kDevinFolderNotUtf8Text));
  }
  auto program = find_devin_cli(request.devin_path);
  if (!program) co_return std::unexpected(std::move(program.error()));
  // The model is chosen on the command line, as "acp --model" and the model id; no later request
  // sets it.
  auto command = cli_command(std::move(*program), {"acp", "--model", request.model_id});
  if (!command) co_return std::unexpected(new_provider_error(kProviderErrorLaunch, std::move(command.error())));

  CliProcessOptions options;
  options.working_dir = request.project_folder;
  options.max_line_bytes = kDevinMaxLineBytes;
  options.skip_invalid_json = false;
  options.stop_wait = std::chrono::seconds(1);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto started = spawn_cli_process(executor, *command, options);
  if (!started) {
    co_return std::unexpected(
        new_provider_error(kProviderErrorLaunch, "Could not start Devin: " + common::os::describe_error(started.error())));
  }
  // Dropping the process (an abandoned turn) kills its group at once; every
  // ordinary path stops it below.
  std::unique_ptr<CliProcess> process = std::move(*started);
  // The queues belong to the process, and the session only borrows them. They must be set before
  // converse, whose requests use both without checking.
  session.input.emplace(process->input());
  session.output = &process->output();
  // Stored in the session because the prompt request and the later usage estimate both read it.
  session.prompt = build_devin_prompt(request.system_text, request.messages);

  // The outcome is held, not returned at once, so that success and failure alike pass through the
  // stop below.
  DevinDone outcome = co_await converse(session);

  // The session outlives the process, so its sender and its pointer to the output queue are
  // cleared before the process goes away on return.
  session.input.reset();
  session.output = nullptr;
  co_await process->stop();
  co_return outcome;
}

}  // namespace brackmoor::providers
