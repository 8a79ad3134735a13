/*
 * Asks an app server for its account and then its rate limits over one session, and turns the two
 * replies into a single reading. The second request is sent only if the first succeeded, and
 * either failure discards the whole reading.
 */
#include "providers/codex/codex_account_probe.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "providers/codex/codex_connection.h"
#include "providers/codex/codex_session.h"

#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::providers {

namespace {
namespace bj = boost::json;
}  // namespace

std::string codex_account_key(const boost::json::value& value) {
  return common::crypto::sha256_hex(common::json::to_string(value));
}

common::async::Task<std::expected<CodexAccountReading, ProviderError>> probe_codex_account(
    CodexServerOptions options, common::async::CancellationToken token) {
  auto session = co_await open_codex_app_server(std::move(options), std::move(token));
  if (!session) co_return std::unexpected(std::move(session.error()));
  // A failure is kept here instead of returned at once, because returning early would skip the
  // close below.
  std::optional<ProviderError> failed;
  bj::value account;
  bj::value limits;
  CodexReply account_reply = co_await codex_request(*session, "account/read", bj::object());
  if (!account_reply) {
    failed = std::move(account_reply.error());
  } else {
    account = std::move(*account_reply);
    CodexReply limits_reply = co_await codex_request(*session, "account/rateLimits/read", bj::object());
    if (!limits_reply) {
      failed = std::move(limits_reply.error());
    } else {
      limits = std::move(*limits_reply);
    }
  }
  co_await close_codex_app_server(*session);
  if (failed) co_return std::unexpected(std::move(*failed));

  CodexAccountReading reading;
  // Each step gives null when the member is missing or has another type, so an unexpected account
  // reply leaves account_key empty without failing the probe.
  const bj::object* reply = account.if_object();
  const bj::value* signed_in = reply != nullptr ? reply->if_contains("account") : nullptr;
  const bj::object* details = signed_in != nullptr ? signed_in->if_object() : nullptr;
  const bj::value* type = details != nullptr ? details->if_contains("type") : nullptr;
  if (type != nullptr && type->is_string() && type->get_string() == "chatgpt") {
    reading.account_key = codex_account_key(*signed_in);
  }
  // The windows are parsed before the reply is moved into the reading, which leaves limits without
  // its contents.
  reading.windows = parse_rate_limit_windows("codex", limits);
  reading.rate_limit_reply = std::move(limits);
  co_return reading;
}

}  // namespace brackmoor::providers
