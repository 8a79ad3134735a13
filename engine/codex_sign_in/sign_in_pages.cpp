/*
 * Turns host action arguments into a started sign-in attempt, a link copied or opened, or an
 * OpenRouter page opened. A start passes its draft through the validator and hands the provider to
 * the service; open and copy later fetch the link from that service by attempt id. The clipboard
 * and the default browser are reached through ask_shell, listed browsers through the platform's
 * functions or the chain. An error from the service, the shell or a browser ends the action and is
 * passed on.
 */
#include "engine/codex_sign_in/sign_in_pages.h"

#include "app-core/core/native_service_handler.h"
#include "common/json/json.h"
#include "common/url/url.h"
#include "services/lock/app_lock.h"

#include <optional>
#include <utility>

namespace brackmoor::engine::codex_sign_in_unit {

namespace {

using common::CoreError;

// Builds a one-flag answer without effects: answer("copied") gives {"copied": true}.
core::HostActionOutcome answer(std::string_view key) {
  bj::object value;
  value[key] = true;
  return core::HostActionOutcome{.value = std::move(value), .effects = {}};
}

/// The pending attempt's link for the arguments' "attemptId" (any other
/// value counts as the empty id, which matches no attempt).
Result<std::string> attempt_link(const SignInPageParts& parts, const bj::object& args) {
  // The service judges the link: it refuses while the app is locked, while the attempt is still
  // starting and once the link has expired.
  return codex_sign_in_link(*parts.service, common::json::text_member(args, "attemptId"));
}

/// One host request whose answer value is not used.
Task<Status> ask_shell(const SignInPageParts& parts, std::string method, std::string_view key, std::string text,
                       core::CancelHandle scope) {
  // The request has a single member, whose name depends on the method: "text" for the clipboard,
  // "url" for an external opening.
  bj::object request;
  request[key] = std::move(text);
  auto answered = co_await parts.send_host_request(std::move(method), bj::value(std::move(request)), std::move(scope));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return Status{};
}

// Maps a page name to a constant address, so no address is taken from the arguments. A missing
// page equals neither name and gives nullopt.
std::optional<std::string_view> openrouter_page(const bj::object& args) {
  const std::optional<std::string_view> page = common::json::string_member(args, "page");
  if (page == "credits") return kOpenRouterCreditsPage;
  if (page == "management-keys") return kOpenRouterManagementKeysPage;
  return std::nullopt;
}

}  // namespace

Task<Result<core::HostActionOutcome>> codex_login_action(const SignInPageParts& parts, bj::object args,
                                                         core::HostActionContext context) {
  // The whole argument object is the draft, and a refused draft starts nothing.
  auto provider = parts.validate_provider_draft(bj::value(std::move(args)));
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  // The request's scope goes along, so cancelling the request also ends the start and its attempt.
  auto started = co_await start_codex_sign_in(parts.service, std::move(*provider), context.scope);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return core::HostActionOutcome{.value = std::move(*started), .effects = {}};
}

Task<Result<core::HostActionOutcome>> codex_login_copy_action(const SignInPageParts& parts, bj::object args,
                                                              core::HostActionContext context) {
  auto link = attempt_link(parts, args);
  if (!link) co_return std::unexpected(std::move(link.error()));
  // The link goes to the shell only; the answer carries just the flag.
  auto copied = co_await ask_shell(parts, "clipboard", "text", std::move(*link), context.scope);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  co_return answer("copied");
}

Task<Result<core::HostActionOutcome>> codex_login_open_action(const SignInPageParts& parts, bj::object args,
                                                              core::HostActionContext context) {
  auto link = attempt_link(parts, args);
  if (!link) co_return std::unexpected(std::move(link.error()));
  // Points into args, so args must stay unmoved until the value is copied into the request below.
  const bj::value* browser = args.if_contains("browserId");
  // Only the text "default" takes the shell's way; a null or a number falls through to the
  // platform.
  if (browser != nullptr && browser->is_string() && browser->get_string() == kDefaultBrowserId) {
    auto opened = co_await ask_shell(parts, "open-external", "url", std::move(*link), context.scope);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return answer("opened");
  }
  // Any other choice, a missing one too, is the platform's to judge.
  bj::object request;
  request["url"] = std::move(*link);
  // A missing choice is sent as null and a present one with its own type, so the receiver can
  // judge it.
  request["browserId"] = browser == nullptr ? bj::value(nullptr) : *browser;
  // The platform's function has precedence; when it is empty, the chain gets the same request
  // under the action's name.
  if (parts.open_login_browser) co_return co_await parts.open_login_browser(std::move(request), std::move(context));
  co_return co_await parts.chain->handle_native_action(std::string(kOpenLoginBrowserAction), std::move(request),
                                                       std::move(context));
}

Task<Result<core::HostActionOutcome>> openrouter_credits_open_action(const SignInPageParts& parts, bj::object args,
                                                                     core::HostActionContext context) {
  const std::optional<std::string_view> page = openrouter_page(args);
  // The page is checked before the browser, so when both are wrong the page's error is answered.
  if (!page) co_return std::unexpected(CoreError::invalid(std::string(kUnknownOpenRouterPageText)));
  const std::optional<std::string_view> browser = common::json::string_member(args, "browserId");
  // Stricter than the opening of a sign-in link: the id is passed on as text below, so it must be
  // present and not empty.
  if (!browser || browser->empty()) co_return std::unexpected(CoreError::invalid(std::string(kChooseBrowserText)));
  if (*browser == kDefaultBrowserId) {
    auto opened = co_await ask_shell(parts, "open-external", "url", std::string(*page), context.scope);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return answer("opened");
  }
  // No sign-in service stands on this path to refuse while locked, so the action asks for itself.
  if (parts.is_app_locked()) co_return std::unexpected(CoreError::service(std::string(services::kAppLockedText)));
  // The approved host comes from the page's own address, openrouter.ai for both pages, and does
  // not depend on the browser id.
  auto address = common::url::parse_url(*page);
  if (!address || !address->host || address->host->empty()) {
    co_return std::unexpected(CoreError::invalid(std::string(kInvalidPageText)));
  }
  auto opened = co_await parts.open_in_login_browser(std::string(*page), std::string(*browser), *address->host,
                                                     context.scope);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return answer("opened");
}

}  // namespace brackmoor::engine::codex_sign_in_unit
