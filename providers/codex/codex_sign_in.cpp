#include "providers/codex/codex_sign_in.h"

#include "common/json/json.h"
#include "providers/codex/codex_login_wait.h"
#include "providers/codex/codex_session.h"
#include "providers/codex/codex_sign_in_url.h"

#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;

using SignInResult = std::expected<CodexAccountSummary, ProviderError>;

bj::value login_start_params() {
  bj::object params;
  params["type"] = "chatgpt";
  return params;
}

bj::value login_cancel_params(std::string_view login_id) {
  bj::object params;
  params["loginId"] = login_id;
  return params;
}

/// Steps 3 to 8 of a sign-in on an open session whose events it holds.
Task<SignInResult> sign_in_on_session(std::shared_ptr<CodexSession> session, CodexEvents& events,
                                      std::unique_ptr<SignInUrlReporter> reporter,
                                      std::chrono::steady_clock::duration completion_timeout,
                                      CancellationToken cancel) {
  // Bounded by the request time, not by the token: the service's stop
  // aborts the whole attempt when this outlasts it.
  auto started = co_await codex_request(session, "account/login/start", login_start_params());
  if (!started) co_return std::unexpected(std::move(started.error()));
  const std::string login_id(common::json::text_member(*started, "loginId"));
  const bj::object* reply = started->if_object();
  const bj::value* auth_url = reply == nullptr ? nullptr : reply->if_contains("authUrl");
  if (auth_url == nullptr || !auth_url->is_string()) {
    co_return std::unexpected(new_provider_error(kProviderErrorProtocol, std::string(kCodexNoSignInUrlText)));
  }
  std::string url(auth_url->get_string());
  if (!is_acceptable_codex_url(url)) {
    co_return std::unexpected(new_provider_error(kProviderErrorProtocol, std::string(kCodexUnexpectedSignInUrlText)));
  }

  // A reporter that refuses the link fires the token, so the wait below ends cancelled.
  co_await reporter->await_codex_sign_in_url(std::move(url));
  reporter.reset();

  auto completed = co_await login_completion_or_cancel(cancel, events, session, login_id, completion_timeout);
  if (!completed) {
    // A server whose output ended reads no cancel: asking would only wait out the request time.
    const bool server_gone = completed.error().kind == kProviderErrorEnded;
    if (!login_id.empty() && !server_gone) {
      (void)co_await send_codex_request(session, "account/login/cancel", login_cancel_params(login_id));
    }
    co_return std::unexpected(std::move(completed.error()));
  }
  auto account = co_await codex_request(session, "account/read", bj::object());
  if (!account) co_return std::unexpected(std::move(account.error()));
  co_return read_account_summary(*account);
}

}  // namespace

CodexAccountSummary read_account_summary(const bj::value& reply) {
  CodexAccountSummary summary;
  summary.raw = reply;
  boost::system::error_code missing;
  if (const bj::value* type = reply.find_pointer("/account/type", missing); type != nullptr && type->is_string()) {
    summary.account_type = std::string(type->get_string());
  }
  if (const bj::object* members = reply.if_object()) {
    const bj::value* requires_auth = members->if_contains("requiresOpenaiAuth");
    if (requires_auth != nullptr && requires_auth->is_bool()) summary.requires_openai_auth = requires_auth->get_bool();
  }
  return summary;
}

Task<std::expected<CodexAccountSummary, ProviderError>> codex_sign_in(
    std::unique_ptr<SignInUrlReporter> reporter, std::chrono::steady_clock::duration completion_timeout,
    CodexServerOptions options, CancellationToken cancel) {
  auto opened = co_await open_codex_app_server(std::move(options), cancel);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<CodexSession> session = std::move(*opened);
  std::optional<CodexEvents> events = take_codex_events(*session);
  // Someone else holds the events: the session is only let go, which ends its program.
  if (!events) {
    co_return std::unexpected(new_provider_error(kProviderErrorProtocol, std::string(kCodexEventsUnavailableText)));
  }
  auto result = co_await sign_in_on_session(session, *events, std::move(reporter), completion_timeout, cancel);
  co_await close_codex_app_server(session);
  co_return result;
}

}  // namespace brackmoor::providers
