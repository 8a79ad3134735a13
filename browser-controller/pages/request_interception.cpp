#include "browser-controller/pages/request_interception.h"

#include "common/async/race.h"

#include <boost/json/string.hpp>

#include <algorithm>
#include <optional>
#include <random>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;

namespace {

/// Whether this turn looks at the token before the next event: chosen anew
/// every turn, so that neither can starve the other.
bool token_first() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

std::optional<bj::object> take(EventStream& events) { return events.try_next(); }
std::optional<AuthChallenge> take(AuthChallengeReceiver& channel) { return channel.try_pop(); }
Task<bool> ready(EventStream& events) { return events.wait_ready_quietly(); }
Task<bool> ready(AuthChallengeReceiver& channel) { return channel.wait_readable_quietly(); }

/// The next item of `source`, or nothing once the token fired or the source
/// ended; when both an item and the token are there, a coin decides.
template <class Source>
Task<decltype(take(std::declval<Source&>()))> next_unless_cancelled(Source& source, const CancellationToken& token) {
  for (;;) {
    if (token_first()) {
      if (token.is_cancelled()) co_return std::nullopt;
      if (auto item = take(source)) co_return item;
    } else {
      if (auto item = take(source)) co_return item;
      if (token.is_cancelled()) co_return std::nullopt;
    }
    if (source.finished()) co_return std::nullopt;
    const std::size_t woken = co_await common::async::first_ready(token.wait_quietly(), ready(source));
    (void)woken;  // the next turn looks at both again
  }
}

std::string_view challenge_source(const bj::object& challenge) {
  const bj::value* auth = challenge.if_contains("authChallenge");
  const bj::object* details = auth != nullptr ? auth->if_object() : nullptr;
  const bj::value* source = details != nullptr ? details->if_contains("source") : nullptr;
  return source != nullptr && source->is_string() ? std::string_view(source->get_string()) : std::string_view();
}

bj::value request_id_of(const bj::object& event) {
  const bj::value* id = event.if_contains("requestId");
  return id != nullptr ? *id : bj::value();
}

/// The task's own copy of the proxy's login, overwritten before it goes.
struct HeldLogin {
  std::string user;
  std::string password;
  HeldLogin(std::string given_user, std::string given_password)
      : user(std::move(given_user)), password(std::move(given_password)) {}
  HeldLogin(const HeldLogin&) = delete;
  HeldLogin& operator=(const HeldLogin&) = delete;
  ~HeldLogin() {
    std::fill(user.begin(), user.end(), '\0');
    std::fill(password.begin(), password.end(), '\0');
  }
};

}  // namespace

bj::object auth_answer(const bj::object& challenge, std::string_view user, std::string_view password) {
  bj::object response;
  if (challenge_source(challenge) == "Proxy") {
    response["response"] = "ProvideCredentials";
    response["username"] = user;
    response["password"] = password;
  } else {
    response["response"] = "CancelAuth";
  }
  bj::object params;
  params["requestId"] = request_id_of(challenge);
  params["authChallengeResponse"] = std::move(response);
  return params;
}

Task<void> continue_paused_requests(EventStream request_paused, DevToolsSession page, CancellationToken token,
                                    std::shared_ptr<ConsoleLog> request_log) {
  const std::string target_id = page.target_id();
  for (;;) {
    std::optional<bj::object> paused = co_await next_unless_cancelled(request_paused, token);
    if (!paused) co_return;
    // Noted before it goes on, so the log shows it even when continuing fails.
    record_console_entry(*request_log, target_id, request_entry(*paused, entry_time_now_ms()));
    bj::object params;
    params["requestId"] = request_id_of(*paused);
    std::string method = "Fetch.continueRequest";
    DevToolsResult continued = co_await page.command(std::move(method), std::move(params));
    (void)continued;  // a request that could not go on stays where the browser leaves it
  }
}

Task<void> forward_auth_challenges(EventStream auth_required, CancellationToken token, AuthChallengeSender sender) {
  for (;;) {
    std::optional<bj::object> challenge = co_await next_unless_cancelled(auth_required, token);
    if (!challenge) co_return;
    AuthChallenge shared = std::make_shared<const bj::object>(std::move(*challenge));
    const bool handed_on = co_await sender.push(std::move(shared));
    if (!handed_on) co_return;  // the answerer is gone
  }
}

Task<void> answer_auth_challenges(std::string user, std::string password, CancellationToken token,
                                  AuthChallengeReceiver receiver, DevToolsSession page) {
  const HeldLogin login{std::move(user), std::move(password)};
  for (;;) {
    std::optional<AuthChallenge> challenge = co_await next_unless_cancelled(receiver, token);
    if (!challenge) co_return;
    bj::object params = auth_answer(**challenge, login.user, login.password);
    std::string method = "Fetch.continueWithAuth";
    DevToolsResult answered = co_await page.command(std::move(method), std::move(params));
    (void)answered;  // not retried: the browser's own handling of the request applies
  }
}

std::vector<TaskHandle> spawn_fetch_handlers(const boost::asio::any_io_executor& executor, EventStream auth_required,
                                             DevToolsSession page, std::string user, std::string password,
                                             CancellationToken token) {
  auto [sender, receiver] = common::async::make_bounded_queue<AuthChallenge>(kAuthChallengeRoom);
  std::vector<TaskHandle> handles;
  handles.push_back(TaskHandle::spawn(executor, forward_auth_challenges(std::move(auth_required), token, std::move(sender))));
  handles.push_back(TaskHandle::spawn(executor, answer_auth_challenges(std::move(user), std::move(password),
                                                                       std::move(token), std::move(receiver),
                                                                       std::move(page))));
  return handles;
}

TaskHandle spawn_controller_task(const boost::asio::any_io_executor& executor, EventStream request_paused,
                                 DevToolsSession page, CancellationToken token, std::shared_ptr<ConsoleLog> request_log) {
  return TaskHandle::spawn(executor, continue_paused_requests(std::move(request_paused), std::move(page),
                                                              std::move(token), std::move(request_log)));
}

}  // namespace brackmoor::browser
