// One cloud operation as the engine's cloud layer hands it over, the
// readers of its arguments, and the dispatcher every cloud operation passes
// through: the app-wide guards, the shared cloud storage, the arguments and
// the chat's project scope are checked before the operation's handler runs,
// and every outcome becomes one reply.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {

class CloudServiceContext;
/// One of the cloud operations this layer serves, with its own handler.
struct CloudOperation;

/// The project the caller had in view when it asked.
struct ExpectedProject {
  std::string id;
  std::string name;
  std::string folder;
};

/// A chat's project as the core resolves it, and the chat's effective
/// access ("read", "ask", "workspace" or "full").
struct ChatProjectScope {
  std::string project_id;
  std::string project_name;
  std::string project_folder;
  std::string access;
};

/// One cloud operation.
struct CloudOperationRequest {
  /// One of the fourteen operations; none is refused.
  const CloudOperation* operation = nullptr;
  boost::json::object arguments;
  std::optional<std::string> chat_id;
  std::optional<ExpectedProject> expected_project;
  /// Cancelled by the request's caller.
  common::async::CancellationToken scope;
  /// Set when the request is withdrawn (the caller went away, the app
  /// locks, the engine ends); handlers check it between their steps.
  common::async::CancellationToken cancel_flag;
  std::shared_ptr<CloudServiceContext> context;
};

/// The operation's name, as its host method is called.
std::string_view cloud_operation_name(const CloudOperation& operation);
/// The operations the desktop asks for as host methods, in their order:
/// every one but the engine's own "cloud:read".
std::span<const CloudOperation* const> desktop_cloud_operations();
/// The engine's own "cloud:read": a cloud file's text for a chat's attachment.
const CloudOperation& cloud_read_operation();

/// The reply of one cloud operation.
common::async::Task<common::Result<boost::json::value>> handle_cloud_request(CloudOperationRequest request);

/// The most file ids of one selection, and of one staging.
inline constexpr std::size_t kMostSelectedFiles = 100;
inline constexpr std::size_t kMostStagedFiles = 8;

/// A required text argument: a JSON string of 1 to 2,048 bytes, else
/// "Missing or invalid {key}.".
common::Result<std::string> required_cloud_text(const boost::json::object& arguments, std::string_view key);

/// A required list of 1 to `most` file ids, each a JSON string of 1 to
/// 2,048 bytes, in their order.
common::Result<std::vector<std::string>> required_cloud_file_ids(const boost::json::object& arguments,
                                                                 std::string_view key, std::size_t most);

/// The optional "folder": a JSON string; anything else is none.
std::optional<std::string> optional_cloud_folder(const boost::json::object& arguments);

/// Whether the project the caller expected is no longer the chat's: its id
/// or its folder differs, byte for byte (the name is not compared).
bool project_scope_changed(const std::optional<ExpectedProject>& expected, std::string_view project_id,
                           std::string_view project_folder);

}  // namespace brackmoor::cloud
