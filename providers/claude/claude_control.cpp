/*
 * Talks to the Claude command-line program to learn an account's usage, credits and identity.
 * Usage comes over a control session: the program is started in a temporary folder, a body sends
 * requests and waits for replies, and the session is closed before the result is returned.
 * Identity comes from a separate run of the program's status command and is reduced to a hash.
 * Session failures travel back as a ProviderError, while an identity that cannot be read is simply
 * absent. probe_claude_account joins both into one reading.
 */
#include "providers/claude/claude_control.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "providers/api/json_fields.h"
#include "providers/claude/claude_failure.h"
#include "providers/claude/claude_launch.h"
#include "providers/claude/claude_session.h"
#include "providers/claude_cli/claude_detection.h"
#include "providers/claude_cli/cli_capture.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include <memory>
#include <vector>

namespace brackmoor::providers {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;

namespace {

// The order matters: the last, empty argument is the value of --tools, so anything added later
// must go before that pair or after both of its parts.
std::vector<std::string> private_session_arguments() {
  std::vector<std::string> arguments = claude_cli_arguments(ClaudeSessionMode{});
  arguments.emplace_back("--safe-mode");
  arguments.emplace_back("--tools");
  // No tools at all: an empty list, not the default set.
  arguments.emplace_back();
  return arguments;
}

// A missing key counts as false, so after a true answer the caller can use at() on the same key
// without it throwing.
bool truthy_member(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr && json_truthy(*value);
}

}  // namespace

// An empty result means success. The body reports only failure this way, so a value it obtains
// must leave by another route. The session and version it receives are references that last only
// until it finishes.
Task<std::optional<ProviderError>> run_private_control_session_erased(std::optional<std::string> configured,
                                                                      CancellationToken token,
                                                                      PrivateSessionBody body) {
  // Detection comes first, so a missing program fails before a folder is created.
  auto detected = co_await detect_claude_cli_task(std::move(configured), token);
  if (!detected) co_return std::move(detected.error());

  auto created = create_private_temp_dir(kClaudeControlDirPrefix);
  if (!created) co_return std::move(created.error());
  // Declared before the session and so destroyed after it: the session reference is released
  // before the folder is removed, on early returns too.
  PrivateTempDir folder(std::move(*created));

  const auto executor = co_await boost::asio::this_coro::executor;
  auto launched = launch_claude_cli(executor, detected->path, folder.path(), private_session_arguments(),
                                    scrub_cli_environment(nullptr), claude_probe_callback());
  if (!launched) co_return std::move(launched.error());
  // Dropping the session kills the program, so a run abandoned inside the
  // body leaves no process; the folder's guard removes the folder.
  std::shared_ptr<ClaudeControlSession> session = std::move(*launched);

  // The result is held back, not returned at once, so that the session is also closed when the
  // body reports an error.
  std::optional<ProviderError> result = co_await body(*session, token, detected->version);
  co_await close_claude_control_session(*session);
  co_return result;
}

// Sends one request and waits for its own reply, passing over other messages in between. The limit
// covers the whole wait, and each way the wait can end without a reply becomes its own error.
Task<std::expected<bj::value, ProviderError>> control_exchange(ClaudeControlSession& session,
                                                               const CancellationToken& token, bj::object request,
                                                               std::chrono::nanoseconds limit) {
  using Failure = std::unexpected<ProviderError>;
  auto reply = session.send_control_request(std::move(request));
  if (!reply) co_return Failure(std::move(reply.error()));
  // Fixed once, outside the loop, so other messages do not extend it: with a limit of 10 seconds,
  // a message after 9 leaves 1 second for the reply.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ControlWait wait = co_await session.await_control_reply(token, *reply, deadline);
    switch (wait.kind) {
      case ControlWait::Kind::Message:
        // Continues the outer loop, which waits again for the same reply.
        continue;
      case ControlWait::Kind::Cancelled:
        co_return Failure(cancelled_error());
      case ControlWait::Kind::Closed:
        co_return Failure(new_provider_error(kProviderErrorProtocol, std::string(kClaudeStreamClosedText)));
      case ControlWait::Kind::TimedOut:
        co_return Failure(new_provider_error(kProviderErrorTimeout, std::string(kClaudeControlTimedOutText)));
      case ControlWait::Kind::StreamEnd:
        co_return Failure(stream_end_failure(wait.end));
      case ControlWait::Kind::Reply:
        // A reply can arrive and still carry an error; its text then becomes the message of a
        // protocol error.
        if (!wait.reply) co_return Failure(new_provider_error(kProviderErrorProtocol, std::move(wait.reply.error())));
        co_return std::move(*wait.reply);
    }
  }
}

// The session must be initialised before usage is asked for. That first reply is dropped, as only
// its success matters, and each step has a limit of its own, so the two waits can add up.
Task<std::expected<bj::value, ProviderError>> claude_usage_request(ClaudeControlSession& session,
                                                                   const CancellationToken& token) {
  bj::object initialize;
  initialize["subtype"] = "initialize";
  auto initialized = co_await control_exchange(session, token, std::move(initialize), kClaudeInitializeLimit);
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  bj::object usage;
  usage["subtype"] = "get_usage";
  usage["skip_behaviors"] = true;
  co_return co_await control_exchange(session, token, std::move(usage), kClaudeUsageLimit);
}

Task<std::expected<bj::value, ProviderError>> read_claude_usage(std::optional<std::string> configured,
                                                                CancellationToken token) {
  // The lambda captures nothing on purpose to note: captures of a coroutine lambda live in the
  // closure and not in the coroutine frame, so adding some would tie the running body to the
  // lifetime of this function object.
  std::function<Task<std::expected<bj::value, ProviderError>>(ClaudeControlSession&, const CancellationToken&,
                                                             const std::optional<std::string>&)>
      body = [](ClaudeControlSession& session, const CancellationToken& cancel,
                const std::optional<std::string>&) -> Task<std::expected<bj::value, ProviderError>> {
    co_return co_await claude_usage_request(session, cancel);
  };
  co_return co_await run_private_control_session<bj::value>(std::move(configured), std::move(token), std::move(body));
}

// Builds a fixed array of e-mail, account id and organisation, with null for a gap, so a value
// cannot be mistaken for its neighbour. A signed-in status with e-mail "e" and organisation "o"
// gives ["e",null,"o"]. Changing the order or the number of places changes the hash of every
// account.
std::optional<std::string> claude_identity_text(std::string_view output) {
  auto parsed = common::json::parse(output);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const bj::object& status = parsed->get_object();
  if (!truthy_member(status, "loggedIn")) return std::nullopt;
  const bool has_email = truthy_member(status, "email");
  const bool has_uuid = truthy_member(status, "accountUuid");
  // The organisation alone is not enough, since several accounts can share one.
  if (!has_email && !has_uuid) return std::nullopt;
  bj::array identity;
  identity.push_back(has_email ? status.at("email") : bj::value(nullptr));
  identity.push_back(has_uuid ? status.at("accountUuid") : bj::value(nullptr));
  const bj::value* org = status.if_contains("orgId");
  identity.push_back(org != nullptr ? *org : bj::value(nullptr));
  return common::json::to_string(identity);
}

Task<std::optional<std::string>> read_claude_account_identity(std::optional<std::string> configured,
                                                              CancellationToken token) {
  auto detected = co_await detect_claude_cli(std::move(configured), token);
  // Here a failed detection and a program that is not available both mean no identity, not an
  // error.
  if (!detected || !detected->available) co_return std::nullopt;
  auto command = cli_command(detected->path, {"auth", "status", "--json"});
  if (!command) co_return std::nullopt;
  auto output = co_await run_cli_capture(std::move(*command), kClaudeIdentityLimit, token, kClaudeIdentityOutputLimit);
  if (!output) co_return std::nullopt;
  const std::optional<std::string> identity = claude_identity_text(*output);
  if (!identity) co_return std::nullopt;
  // Only ever compared, so no e-mail address needs to be kept.
  co_return common::crypto::sha256_hex(*identity);
}

// Requests are closed before the stop is awaited, so the session takes its leave in that order.
Task<void> close_claude_control_session(ClaudeControlSession& session) {
  session.close_requests();
  co_await session.stop();
}

ClaudeControlHandler claude_probe_callback() { return &deny_unsupported_control_request; }

Task<std::expected<ClaudeAccountReading, ProviderError>> probe_claude_account(std::optional<std::string> configured,
                                                                              CancellationToken token) {
  // The configured path and the token are passed as copies, because the identity read below needs
  // them again and may then take them by move.
  auto usage = co_await read_claude_usage(configured, token);
  if (!usage) co_return std::unexpected(std::move(usage.error()));
  ClaudeAccountReading reading;
  // Runs only after usage was read. A missing identity leaves this field empty and does not fail
  // the probe.
  reading.account_identity = co_await read_claude_account_identity(std::move(configured), std::move(token));
  // The credits must be parsed before the next line moves the reply away.
  reading.credits = parse_account_credits("claude-native", *usage);
  reading.usage_reply = std::move(*usage);
  co_return reading;
}

}  // namespace brackmoor::providers
