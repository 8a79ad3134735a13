// Request interception of an attached page: every paused request is noted in
// the controller's request log and continued unchanged, and every
// authentication challenge is answered: the session's proxy gets its user
// name and password, anything else (a web server's login) is cancelled, so
// the proxy's login never reaches a site. Three tasks per page; the two
// challenge tasks hand challenges on through a channel of 32, in the order
// the browser raised them.
#pragma once

#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/devtools/event_stream.h"
#include "browser-controller/launch/task_handle.h"
#include "browser-controller/pages/console_log.h"
#include "common/async/bounded_queue.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::browser {

/// Room of the channel between the two challenge tasks.
inline constexpr std::size_t kAuthChallengeRoom = 32;

/// One Fetch.authRequired event as the client delivered it, shared.
using AuthChallenge = std::shared_ptr<const boost::json::object>;
/// The sending end of the challenge channel.
using AuthChallengeSender = common::async::QueueSender<AuthChallenge>;
/// The receiving end of the challenge channel.
using AuthChallengeReceiver = common::async::QueueReceiver<AuthChallenge>;

/// The Fetch.continueWithAuth parameters for `challenge`: "ProvideCredentials"
/// with the user name and password when its source is "Proxy", else
/// "CancelAuth" without either; its own "requestId".
boost::json::object auth_answer(const boost::json::object& challenge, std::string_view user, std::string_view password);

/// Task body: waits (token and event in random order each turn) for the
/// next paused request, records its entry under the page's target id, then
/// continues it (Fetch.continueRequest with its "requestId" alone), the
/// answer discarded. Ends with the token or the stream.
common::async::Task<void> continue_paused_requests(EventStream request_paused, DevToolsSession page,
                                                   common::async::CancellationToken token,
                                                   std::shared_ptr<ConsoleLog> request_log);

/// Task body: hands each challenge into the channel, waiting for room (the
/// token not watched then); ends with the token, the stream, or a receiver
/// that is gone.
common::async::Task<void> forward_auth_challenges(EventStream auth_required, common::async::CancellationToken token,
                                                  AuthChallengeSender sender);

/// Task body: answers each challenge from the channel in order
/// (Fetch.continueWithAuth with auth_answer, the answer discarded); ends
/// with the token or a channel closed and empty. Its copies of the login
/// are wiped as it ends.
common::async::Task<void> answer_auth_challenges(std::string user, std::string password,
                                                 common::async::CancellationToken token,
                                                 AuthChallengeReceiver receiver, DevToolsSession page);

/// Makes the channel and starts the forwarder, then the answerer; their
/// handles in that order.
std::vector<TaskHandle> spawn_fetch_handlers(const boost::asio::any_io_executor& executor, EventStream auth_required,
                                             DevToolsSession page, std::string user, std::string password,
                                             common::async::CancellationToken token);

/// Starts continue_paused_requests.
TaskHandle spawn_controller_task(const boost::asio::any_io_executor& executor, EventStream request_paused,
                                 DevToolsSession page, common::async::CancellationToken token,
                                 std::shared_ptr<ConsoleLog> request_log);

}  // namespace brackmoor::browser
