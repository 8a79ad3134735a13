/*
 * Opens, closes and tidies up after loopback bridges. A start draws the token, binds the listener
 * to learn the port, writes URL and token into a new private file, and only then builds the shared
 * state and lets the server accept. Both ways of closing begin by setting the closed flag and
 * cancelling the stop token; the shutdown then waits for the server before it deletes the file and
 * wipes the token, while the destructor does not wait for the tasks. The sweep finds leftover
 * files by the same prefix and suffix that a start puts in their names, so the two must change
 * together.
 */
#include "providers/mcp_bridge/mcp_bridge.h"

#include "common/crypto/crypto.h"
#include "common/http/http_server.h"
#include "common/json/json.h"
#include "common/os/files.h"
#include "providers/mcp_bridge/bridge_methods.h"
#include "providers/mcp_bridge/bridge_requests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

namespace brackmoor::providers {

namespace {

namespace fs = std::filesystem;
using common::os::UniqueFd;

constexpr std::size_t kBridgeConnectionLimit = 64;
constexpr auto kBridgeHeadTimeout = std::chrono::seconds(15);
constexpr auto kBridgeBodyTimeout = std::chrono::seconds(15);
constexpr std::size_t kBridgeBodyLimit = 524'288;
// Also the size of the buffer in random_hex, so no draw may ask for more bytes than this.
constexpr std::size_t kBridgeTokenBytes = 32;
constexpr std::size_t kBridgeFileNameBytes = 12;
constexpr std::string_view kBridgeFilePrefix = "native-mcp-";
constexpr std::string_view kBridgeFileSuffix = ".json";

// Gives two hex digits for each byte: 12 bytes make the 24 digits of a file name, 32 the 64 digits
// of a token. `count` must not exceed kBridgeTokenBytes, because the span is laid over an array of
// that size. The raw bytes are wiped as they are the token in another form.
std::string random_hex(std::size_t count) {
  std::array<std::uint8_t, kBridgeTokenBytes> bytes{};
  const std::span<std::uint8_t> drawn(bytes.data(), count);
  common::crypto::random_bytes(drawn);
  std::string hex;
  hex.reserve(count * 2);
  append_hex_bytes(drawn, hex);
  common::crypto::wipe_bytes(bytes);
  return hex;
}

// {"mcpServers":{"brackmoor-project-work":{"type":"http","url":…,"headers":{"Authorization":"Bearer …"}}}},
// written by hand so that the token passes through no buffer but this one.
std::string bridge_config_text(std::string_view url, std::string_view token) {
  std::string text;
  // Room for the whole text at once: a reallocation would leave a copy of
  // the token behind in freed memory.
  text.reserve(192 + url.size() + token.size());
  text += "{\"mcpServers\":{";
  common::json::write_string(text, kBridgeServerName);
  text += ":{\"type\":\"http\",\"url\":";
  common::json::write_string(text, url);
  text += ",\"headers\":{\"Authorization\":\"Bearer ";
  // Goes in without JSON escaping, which works because the token is all hex digits.
  text += token;
  text += "\"}}}}";
  return text;
}

// Creates `name` in the folder only when nothing of that name is there,
// never through a link, 0600 whatever the umask, and writes all of `bytes`.
// A file that could not be written whole is removed again.
std::expected<void, std::error_code> write_new_private_file(int dir_fd, const std::string& name,
                                                            std::string_view bytes) {
  UniqueFd file(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(common::os::last_error());
  // `error` comes in by value, so it is read from errno before the close and the unlink here can
  // overwrite it.
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    file.reset();
    ::unlinkat(dir_fd, name.c_str(), 0);
    return std::unexpected(error);
  };
  // The umask can take bits away from the mode given to openat, so the mode is set again on the
  // open descriptor.
  if (::fchmod(file.get(), 0600) != 0) return fail(common::os::last_error());
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(common::os::last_error());
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Closed by hand because a write error can still surface here, and released first so that `file`
  // does not close the descriptor again.
  if (::close(file.release()) != 0) return fail(common::os::last_error());
  return {};
}

// The shortest name that passes is "native-mcp-.json", 11 + 5 = 16 characters; what stands between
// prefix and suffix is not looked at.
bool is_bridge_file_name(std::string_view name) {
  return name.size() >= kBridgeFilePrefix.size() + kBridgeFileSuffix.size() && name.starts_with(kBridgeFilePrefix) &&
         name.ends_with(kBridgeFileSuffix);
}

}  // namespace

ProjectMcpBridge::ProjectMcpBridge(std::string url, fs::path config_path, std::shared_ptr<ProjectMcpBridgeState> state,
                                   std::unique_ptr<common::http::Server> server)
    : url_(std::move(url)), config_path_(std::move(config_path)), state_(std::move(state)), server_(std::move(server)) {}

ProjectMcpBridge::~ProjectMcpBridge() {
  // Set first, so that a request making the open test from here on is refused even though its task
  // still runs.
  state_->closed.store(true, std::memory_order_release);
  state_->stop_token.cancel();
  ::unlink(config_path_.c_str());
  server_.reset();
}

common::async::Task<std::expected<std::unique_ptr<ProjectMcpBridge>, std::error_code>> serve_project_mcp_bridge(
    boost::asio::any_io_executor executor, fs::path folder, std::vector<ToolDefinition> tools,
    std::string review_prompt, std::shared_ptr<NativeToolGate> gate) {
  std::string token = random_hex(kBridgeTokenBytes);

  common::http::ServerOptions options;
  options.max_connections = kBridgeConnectionLimit;
  options.head_timeout = kBridgeHeadTimeout;
  options.body_timeout = kBridgeBodyTimeout;
  options.body_limit = kBridgeBodyLimit;
  // The listener comes before the file because the system picks the port, and the file must hold
  // it.
  auto server = common::http::Server::listen_loopback(executor, options);
  if (!server) {
    common::crypto::wipe_string(token);
    co_return std::unexpected(server.error());
  }
  std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/mcp";

  auto fail = [&](std::error_code error) {
    common::crypto::wipe_string(token);
    return std::unexpected(error);
  };
  if (auto made = common::os::ensure_private_dir(folder); !made) co_return fail(made.error());
  auto dir = common::os::open_directory(folder);
  if (!dir) co_return fail(dir.error());
  std::string name(kBridgeFilePrefix);
  name += random_hex(kBridgeFileNameBytes);
  name += kBridgeFileSuffix;
  std::string config = bridge_config_text(url, token);
  auto written = write_new_private_file(dir->get(), name, config);
  // Wiped before the result is looked at, so that success and failure alike leave no token in this
  // buffer.
  common::crypto::wipe_string(config);
  if (!written) co_return fail(written.error());

  auto state = std::make_shared<ProjectMcpBridgeState>(std::move(tools), std::move(review_prompt), std::move(gate),
                                                       std::move(token));
  (*server)->start(std::make_shared<BridgeRequestHandler>(state));
  co_return std::make_unique<ProjectMcpBridge>(std::move(url), folder / name, std::move(state), std::move(*server));
}

common::async::Task<void> shutdown_project_mcp_bridge(ProjectMcpBridge& bridge) {
  ProjectMcpBridgeState& state = *bridge.state_;
  // The exchange lets one caller through; a later one returns even while the first still waits for
  // the server. The coroutine keeps a reference, so the bridge must stay alive until it ends.
  if (state.closed.exchange(true, std::memory_order_acq_rel)) co_return;
  state.stop_token.cancel();
  const common::async::Permit held = co_await bridge.shutdown_lock_.acquire();
  co_await bridge.server_->stop();
  ::unlink(bridge.config_path_.c_str());
  // Comes after the stop, when no connection is left to check a header against the token.
  state.clear_token();
}

std::expected<void, std::error_code> sweep_stale_bridge_files(const fs::path& folder) {
  if (auto made = common::os::ensure_private_dir(folder); !made) return std::unexpected(made.error());
  auto dir = common::os::open_directory(folder);
  if (!dir) return std::unexpected(dir.error());
  // fdopendir takes over a descriptor of its own.
  const int listing_fd = ::dup(dir->get());
  if (listing_fd < 0) return std::unexpected(common::os::last_error());
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    // Saved before the close, which may change errno.
    const std::error_code error = common::os::last_error();
    ::close(listing_fd);
    return std::unexpected(error);
  }
  // The names are gathered first and removed after the listing is closed, so that the folder does
  // not change under readdir.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_bridge_file_name(entry->d_name)) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  std::error_code first;
  for (const std::string& name : stale) {
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT && !first) first = common::os::last_error();
  }
  if (first) return std::unexpected(first);
  return {};
}

}  // namespace brackmoor::providers
