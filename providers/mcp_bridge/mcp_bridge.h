// The project MCP bridge: a loopback MCP server that a provider program
// (Claude Code, Devin) reaches the round's tools through, for exactly as
// long as its owner keeps it. The program learns the address and the bearer
// token from a configuration file that lives only while the bridge does.
#pragma once

#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "providers/mcp_bridge/bridge_state.h"
#include "providers/native/native_host.h"
#include "providers/native/native_records.h"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace brackmoor::common::http {
class Server;
}  // namespace brackmoor::common::http

namespace brackmoor::providers {

class ProjectMcpBridge;

/// Opens a bridge: listens on 127.0.0.1 at a port the system picks, writes
/// the configuration file into `folder` (made 0700 with its missing parents;
/// the file 0600, created exclusively, complete before this returns) and
/// starts accepting. The error is the system's, of the step that failed:
/// binding, reading the port, making the folder, creating or writing the
/// file; a failed start leaves no listener and no file.
common::async::Task<std::expected<std::unique_ptr<ProjectMcpBridge>, std::error_code>> serve_project_mcp_bridge(
    boost::asio::any_io_executor executor, std::filesystem::path folder, std::vector<ToolDefinition> tools,
    std::string review_prompt, std::shared_ptr<NativeToolGate> gate);

/// Closes the bridge for good: requests from now on are refused (423), every
/// request's token is cancelled, every connection is ended (a request being
/// handled gets no reply) and waited for, the listener is closed, the file
/// deleted and the token wiped. Only the first call acts; later calls
/// return at once. Never fails.
common::async::Task<void> shutdown_project_mcp_bridge(ProjectMcpBridge& bridge);

/// Removes every "native-mcp-*.json" left in `folder` by an earlier run,
/// making the folder (0700) when it is missing. Called once at start, before
/// any bridge opens there. The error is the first the system gave; the other
/// files are removed all the same.
std::expected<void, std::error_code> sweep_stale_bridge_files(const std::filesystem::path& folder);

/// One open bridge, owned by the work that needs it.
class ProjectMcpBridge {
 public:
  /// Made by serve_project_mcp_bridge.
  ProjectMcpBridge(std::string url, std::filesystem::path config_path, std::shared_ptr<ProjectMcpBridgeState> state,
                   std::unique_ptr<common::http::Server> server);
  ProjectMcpBridge(const ProjectMcpBridge&) = delete;
  ProjectMcpBridge& operator=(const ProjectMcpBridge&) = delete;
  /// Closes the bridge at once, whether or not it was shut down: sets the
  /// closed flag, cancels the stop token, deletes the file and aborts the
  /// tasks without waiting for them. The token is wiped only when the last
  /// request holding the state lets go.
  ~ProjectMcpBridge();

  /// "http://127.0.0.1:<port>/mcp".
  const std::string& url() const noexcept { return url_; }
  /// The configuration file; the owner hands a copy to the provider driver.
  const std::filesystem::path& config_path() const noexcept { return config_path_; }
  /// What its connections share.
  const std::shared_ptr<ProjectMcpBridgeState>& state() const noexcept { return state_; }

 private:
  friend common::async::Task<void> shutdown_project_mcp_bridge(ProjectMcpBridge& bridge);

  std::string url_;
  std::filesystem::path config_path_;
  std::shared_ptr<ProjectMcpBridgeState> state_;
  // Taken only by the shutdown, while it waits for the tasks and deletes the file.
  common::async::Semaphore shutdown_lock_{1};
  // The accept task and its connections.
  std::unique_ptr<common::http::Server> server_;
};

}  // namespace brackmoor::providers
