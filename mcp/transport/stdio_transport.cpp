/*
 * Runs an MCP server as a child process and trades JSON messages with it, one per line. A detached
 * coroutine reads the child's output, refuses the server's own requests and pushes possible
 * answers into a bounded queue; an exchange writes its message and then pops that queue. Both
 * sides write through one shared stdin slot, whose lock keeps each line whole. A second lock lets
 * one exchange run at a time, so an answer belongs to the request that is waiting. Closing wakes
 * that exchange first, then kills the process group, empties the slot and stops the reader.
 */
#include "mcp/transport/stdio_transport.h"

#include "mcp/transport/http_transport.h"

#include "common/async/bounded_queue.h"
#include "common/async/guarded.h"
#include "common/async/race.h"
#include "common/async/semaphore.h"
#include "common/async/strand.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/os/child.h"
#include "common/os/orphans.h"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>
#include <vector>

namespace brackmoor::mcp {

namespace {

namespace asio = boost::asio;
using common::async::Task;
using common::os::Child;

constexpr std::size_t kResponseQueueRoom = 8;
constexpr std::size_t kReadBufferBytes = 8'192;
// Counts a trailing carriage return but not the line feed: 2097152 bytes pass, and one more ends
// the reader.
constexpr std::size_t kMaxLineBytes = 2'097'152;
/// A written line holds at most this many bytes before its line feed.
constexpr std::size_t kMaxWrittenBytes = 65'535;
// Bounds how long a child that does not read its input can hold up the reading of its output.
constexpr auto kRefusalWriteBound = std::chrono::seconds(1);
constexpr auto kExitWaitBound = std::chrono::seconds(1);
constexpr auto kOrphanSweepStep = std::chrono::milliseconds(1);

constexpr const char* kClosedText = "MCP process is closed.";
constexpr const char* kInputFailedText = "MCP process input failed.";
constexpr const char* kExitedText = "MCP process exited unexpectedly.";

using Pipe = Child::Pipe;

/// The writing end of the child's standard input, one line at a time.
struct StdinSlot {
  // One permit, because a request and a refusal can be written at the same moment and their bytes
  // must not mix.
  common::async::Semaphore lock{1};
  // Emptied by close() under the lock, so a writer finds either a whole pipe or none.
  std::optional<Pipe> pipe;
};

/// Writes one line under the slot's lock; false when the slot is empty or the write failed.
Task<bool> write_line(std::shared_ptr<StdinSlot> slot, std::string line) {
  auto permit = co_await slot->lock.acquire();
  if (!slot->pipe) co_return false;
  // Added after exchange() has checked the length, so the longest request takes 65535 + 1 = 65536
  // bytes on the pipe.
  line.push_back('\n');
  boost::system::error_code error;
  const std::size_t written =
      co_await asio::async_write(*slot->pipe, asio::buffer(line), asio::redirect_error(asio::use_awaitable, error));
  co_return !error && written == line.size();
}

/// Reads the child's output line by line until it ends, breaks a rule or is stopped.
Task<void> read_process_output(Pipe output, common::async::QueueSender<bj::value> responses,
                               std::shared_ptr<StdinSlot> stdin_slot,
                               std::shared_ptr<std::atomic<bool>> tools_changed,
                               common::async::CancellationToken stop) {
  std::array<char, kReadBufferBytes> buffer{};
  // Outlives the single read, so a message split over several reads is joined here.
  std::string line;
  line.reserve(1'024);
  for (;;) {
    boost::system::error_code error;
    auto read = output.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    auto count = co_await common::async::run_until_cancelled(stop, std::move(read));
    // Each return from this coroutine destroys the sender, and exchange() then learns from
    // finished() that no more answers will come. An unfinished last line is dropped.
    if (!count || error || *count == 0) co_return;
    for (std::size_t i = 0; i < *count; ++i) {
      const char byte = buffer[i];
      if (byte != '\n') {
        if (line.size() >= kMaxLineBytes) co_return;
        line.push_back(byte);
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Blank lines are parsed too, not skipped. Text that does not parse ends the reader, since
      // the stream can no longer be relied on to hold one message per line.
      auto message = common::json::parse(line);
      line.clear();
      if (!message) co_return;
      // The call also sets tools_changed when the server reports a changed tool list, so a
      // notification needs no further work below.
      switch (classify_server_message(*message, *tools_changed)) {
        case ServerMessage::Request: {
          std::string refusal = common::json::to_string(bj::value(build_server_request_refusal(
              message->get_object().if_contains("id"))));
          (void)co_await common::async::with_timeout(write_line(stdin_slot, std::move(refusal)), kRefusalWriteBound);
          break;
        }
        case ServerMessage::Notification:
          break;
        case ServerMessage::ResponseCandidate: {
          // Waits while the queue is full, which also pauses reading. The stop token breaks that
          // wait when no exchange will pop again.
          auto pushed = co_await common::async::run_until_cancelled(stop, responses.push(std::move(*message)));
          if (!pushed || !*pushed) co_return;
          break;
        }
      }
    }
  }
}

// Must be owned by a shared_ptr: exchange() and close() take a reference to themselves so that the
// object outlives their suspensions.
class StdioTransport final : public McpTransport, public std::enable_shared_from_this<StdioTransport> {
 public:
  StdioTransport(Child child, std::shared_ptr<StdinSlot> stdin_slot,
                 common::async::QueueReceiver<bj::value> responses, common::async::CancellationToken reader_stop)
      : child_(std::move(child)),
        stdin_(std::move(stdin_slot)),
        responses_(std::move(responses)),
        reader_stop_(std::move(reader_stop)) {}

  // Covers a transport dropped without close(). A destructor cannot await, so it sweeps the group
  // once and does not wait for stragglers; after close() the child is already gone and only the
  // cancel is repeated.
  ~StdioTransport() override {
    reader_stop_.cancel();
    const auto child = child_.lock_even_if_poisoned();
    if (!*child) return;
    const pid_t group = (*child)->id();
    child->reset();  // SIGKILL to the group, the leader reaped
    (void)common::os::reap_orphaned_members(group);
  }

  TransportKind kind() const override { return TransportKind::Stdio; }

  // Without an expected id the exchange ends once the line is written. With one, the next queued
  // message must carry that id; another id fails the exchange and is not skipped.
  Task<McpExchangeResult> exchange(bj::object message, std::optional<std::uint64_t> expected_id,
                                   std::string /*protocol_version*/) override {
    auto self = shared_from_this();
    if (closed_.load()) co_return McpExchangeResult::failure(kClosedText);
    std::string line = common::json::to_string(bj::value(std::move(message)));
    if (line.size() > kMaxWrittenBytes) co_return McpExchangeResult::failure("MCP request exceeds the 65536-byte limit.");
    // Held until the answer is in, so the next request is not written before this one is done.
    auto turn = co_await request_lock_.acquire();
    {
      // Gives a request that queued while close() ran the closed text instead of an input failure.
      // The block must end before write_line(), which takes the same single permit and would
      // otherwise wait forever.
      auto permit = co_await stdin_->lock.acquire();
      if (!stdin_->pipe) co_return McpExchangeResult::failure(kClosedText);
    }
    if (!co_await write_line(stdin_, std::move(line))) co_return McpExchangeResult::failure(kInputFailedText);
    if (!expected_id) co_return McpExchangeResult::no_response();
    for (;;) {
      // Tested on each round before the queue, so after close() even an answer already queued is
      // not returned.
      if (close_signal_.is_cancelled()) co_return McpExchangeResult::failure(kClosedText);
      // Tried before finished(), so an answer queued just before the child exited still reaches
      // its request.
      if (auto value = responses_.try_pop()) {
        if (!response_id_matches(*value, *expected_id)) {
          co_return McpExchangeResult::failure("MCP process returned an unexpected response ID.");
        }
        co_return parse_mcp_response(*value);
      }
      if (responses_.finished()) co_return McpExchangeResult::failure(kExitedText);
      (void)co_await common::async::first_ready(responses_.wait_readable_quietly(),
                                                        close_signal_.wait_quietly());
    }
  }

  Task<void> close() override {
    auto self = shared_from_this();
    // Only the first caller goes on; a later one returns at once, even while the first is still at
    // work.
    if (closed_.exchange(true)) co_return;
    close_signal_.cancel();
    // Moved out so that the guard is not held across the awaits below.
    std::optional<Child> child;
    {
      const auto held = child_.lock();
      child = std::move(*held);
      // A moved-from optional still holds a value, so without this the destructor would take it
      // for a live child.
      held->reset();
    }
    if (child) {
      // Read before the reset below, because the sweep still needs the group's number.
      const pid_t group = child->id();
      child->kill_tree(SIGKILL);
      (void)co_await common::async::with_timeout(child->wait(), kExitWaitBound);
      child.reset();
      const auto deadline = std::chrono::steady_clock::now() + kExitWaitBound;
      while (!common::os::reap_orphaned_members(group) && std::chrono::steady_clock::now() < deadline) {
        co_await common::async::sleep_for(kOrphanSweepStep);
      }
    }
    {
      // Waits for a write in progress, so the pipe is not destroyed under it. Killing the group
      // first helps here: a write stuck on a full pipe fails once the reading ends are closed.
      auto permit = co_await stdin_->lock.acquire();
      stdin_->pipe.reset();
    }
    reader_stop_.cancel();
  }

 private:
  common::async::Guarded<std::optional<Child>> child_;
  std::shared_ptr<StdinSlot> stdin_;
  common::async::QueueReceiver<bj::value> responses_;
  // Spans a whole exchange, while the slot's lock spans one line; the reader can therefore send a
  // refusal while a request waits for its answer.
  common::async::Semaphore request_lock_{1};
  common::async::CancellationToken close_signal_;
  common::async::CancellationToken reader_stop_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::expected<McpTransportPtr, std::string> open_mcp_stdio_process(const boost::asio::any_io_executor& executor,
                                                                   const McpServerConfig& config,
                                                                   const PrivateConfig& private_config,
                                                                   const EnvironmentSnapshot& environment) {
  if (!config.command) return std::unexpected(std::string(kExecutableRequiredText));
  common::os::SpawnOptions options;
  options.program = *config.command;
  options.args = private_config.args;
  options.stdin_mode = common::os::Stdio::Pipe;
  options.stdout_mode = common::os::Stdio::Pipe;
  // Discarded, so a server that logs heavily cannot block on a full pipe that nobody reads.
  options.stderr_mode = common::os::Stdio::Null;
  options.inherit_environment = false;
  for (auto& [name, value] : build_mcp_process_environment(config, private_config, environment)) {
    options.set_environment.emplace_back(name, value);
  }
  if (config.cwd) options.working_directory = *config.cwd;
  auto child = Child::spawn(executor, options);
  if (!child) return std::unexpected(std::string("MCP executable could not be started."));
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  if (!input || !output) return std::unexpected(std::string("MCP process tree containment is unavailable."));
  auto stdin_slot = std::make_shared<StdinSlot>();
  stdin_slot->pipe.emplace(std::move(*input));
  auto [sender, receiver] = common::async::make_bounded_queue<bj::value>(kResponseQueueRoom);
  common::async::CancellationToken reader_stop;
  auto transport = std::make_shared<StdioTransport>(std::move(*child), stdin_slot, std::move(receiver), reader_stop);
  // The reader owns the pipe, the sender, the slot and the flag but not the transport, so a
  // running reader does not keep the transport from being destroyed.
  asio::co_spawn(common::async::fresh_strand(executor),
                 read_process_output(std::move(*output), std::move(sender), stdin_slot,
                                     transport->tools_changed_flag(), reader_stop),
                 asio::detached);
  return transport;
}

std::expected<McpTransportPtr, std::string> open_mcp_transport(const boost::asio::any_io_executor& executor,
                                                               const McpServerConfig& config,
                                                               const PrivateConfig& private_config,
                                                               const EnvironmentSnapshot& environment) {
  // Any kind other than Http is opened as a child process.
  if (config.transport == TransportKind::Http) return open_mcp_http_session(executor, config, private_config);
  return open_mcp_stdio_process(executor, config, private_config, environment);
}

}  // namespace brackmoor::mcp
