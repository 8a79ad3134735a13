/*
 * Turns launch options into a session ready for requests, or into one error. Control runs straight
 * through: the program is launched, a session is connected to it, "initialize" is sent and its
 * reply raced against the cancel token, and "initialized" follows. The session is handed out only
 * after that last step.
 */
#include "providers/codex/codex_session.h"

#include "providers/codex/codex_launch.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;

bj::value codex_initialize_params(std::string_view client_version) {
  bj::object client_info;
  client_info["name"] = "brackmoor_live";
  client_info["title"] = "Wrenhollow";
  client_info["version"] = client_version;
  bj::object capabilities;
  capabilities["experimentalApi"] = true;
  bj::object params;
  params["clientInfo"] = std::move(client_info);
  params["capabilities"] = std::move(capabilities);
  return params;
}

common::async::Task<std::expected<std::shared_ptr<CodexSession>, ProviderError>> open_codex_app_server(
    CodexServerOptions options, common::async::CancellationToken cancel) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto process = launch_codex_app_server(executor, options);
  if (!process) co_return std::unexpected(std::move(process.error()));
  // Built before the next statement moves `options` away, since the version is read from it.
  const bj::value params = codex_initialize_params(options.client_version);
  std::shared_ptr<CodexSession> session = connect_codex_session(executor, std::move(options), std::move(*process));

  std::optional<CodexReply> reply = co_await codex_request_or_cancel(cancel, session, "initialize", params);
  if (!reply || !*reply) {
    // An empty `reply` means the token ended the wait, so the cancelled error is made here; a
    // reply that holds an error passes it on.
    ProviderError error =
        reply ? std::move(reply->error())
              : new_provider_error(kProviderErrorCancelled, std::string(common::async::kStoppedByYouReason));
    co_await close_codex_app_server(session);
    co_return std::unexpected(std::move(error));
  }
  (void)co_await send_codex_notification(session, "initialized", bj::object());
  co_return session;
}

}  // namespace brackmoor::providers
