#include "cloud/secret/ssh_command.h"

#include "common/text/text.h"

#include <libssh2.h>

#include <climits>
#include <string_view>
#include <thread>
#include <utility>

namespace brackmoor::cloud::secret {

namespace {

using CommandResult = std::expected<boost::json::object, CloudError>;

bool command_cancelled(const ftp::CancelProbe& cancelled) { return cancelled && cancelled(); }

// A failed step of the channel: a cancelled command broke because its
// socket was shut down.
std::unexpected<CloudError> command_failure(const ftp::CancelProbe& cancelled) {
  return std::unexpected(
      CloudError(command_cancelled(cancelled) ? CloudErrorKind::Cancelled : CloudErrorKind::SftpConnectFailed));
}

// The command's session channel, freed when it goes. The session is put
// back into blocking mode first, so that libssh2 finishes the channel (its
// close within the session's time-out, at once on a socket already shut
// down) instead of answering "would block" and keeping it.
class CommandChannel {
 public:
  CommandChannel(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel) : session_(session), channel_(channel) {}
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;
  ~CommandChannel() {
    if (channel_ == nullptr) return;
    ::libssh2_session_set_blocking(session_, 1);
    (void)::libssh2_channel_free(channel_);
  }
  LIBSSH2_CHANNEL* get() const { return channel_; }

 private:
  LIBSSH2_SESSION* session_;
  LIBSSH2_CHANNEL* channel_;
};

struct CommandOutput {
  std::string out;
  std::string err;
};

// One read of `stream` into `into`; false when it broke.
bool read_command_stream(LIBSSH2_CHANNEL* channel, int stream, std::string& into, bool& read_any) {
  char piece[kCommandReadPiece];
  const ssize_t got = ::libssh2_channel_read_ex(channel, stream, piece, sizeof piece);
  if (got == LIBSSH2_ERROR_EAGAIN) return true;
  if (got < 0) return false;
  into.append(piece, static_cast<std::size_t>(got));
  read_any = read_any || got > 0;
  return true;
}

// Both streams, in turn, until the command has closed them.
std::expected<void, CloudError> read_command_output(LIBSSH2_CHANNEL* channel, CommandOutput& output,
                                                    const ftp::CancelProbe& cancelled) {
  for (;;) {
    if (command_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    bool read_any = false;
    if (!read_command_stream(channel, 0, output.out, read_any) ||
        !read_command_stream(channel, SSH_EXTENDED_DATA_STDERR, output.err, read_any)) {
      return command_failure(cancelled);
    }
    if (output.out.size() + output.err.size() > kMostCommandOutput) {
      return std::unexpected(CloudError::transfer_limit(kMostCommandOutput));
    }
    if (read_any) continue;
    if (::libssh2_channel_eof(channel) == 1) return {};
    std::this_thread::sleep_for(kCommandPollInterval);
  }
}

std::expected<void, CloudError> wait_command_closed(LIBSSH2_CHANNEL* channel, const ftp::CancelProbe& cancelled) {
  for (;;) {
    if (command_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    const int waited = ::libssh2_channel_wait_closed(channel);
    if (waited == 0) return {};
    if (waited != LIBSSH2_ERROR_EAGAIN) return command_failure(cancelled);
    std::this_thread::sleep_for(kCommandPollInterval);
  }
}

// The name of the signal that ended the command, when one did.
std::optional<std::string> command_exit_signal(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel) {
  char* name = nullptr;
  std::size_t length = 0;
  const int asked = ::libssh2_channel_get_exit_signal(channel, &name, &length, nullptr, nullptr, nullptr, nullptr);
  if (name == nullptr) return std::nullopt;
  std::optional<std::string> signal;
  if (asked == 0) signal.emplace(name, length);
  ::libssh2_free(session, name);
  return signal;
}

boost::json::object command_result(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, const CommandOutput& output) {
  boost::json::object result;
  result["stdout"] = common::text::to_valid_utf8_lossy(output.out);
  result["stderr"] = common::text::to_valid_utf8_lossy(output.err);
  result["bytes"] = static_cast<std::uint64_t>(output.out.size() + output.err.size());
  if (auto signal = command_exit_signal(session, channel)) {
    result["exitCode"] = nullptr;
    result["signal"] = *signal;
  } else {
    result["exitCode"] = static_cast<std::int64_t>(::libssh2_channel_get_exit_status(channel));
    result["signal"] = nullptr;
  }
  return result;
}

}  // namespace

CommandResult run_ssh_command(const sftp::SshConnection& connection, const std::optional<std::string>& command,
                              const ftp::CancelProbe& cancelled) {
  LIBSSH2_SESSION* const session = connection.session();
  LIBSSH2_CHANNEL* const opened = ::libssh2_channel_open_session(session);
  if (opened == nullptr) return command_failure(cancelled);
  const CommandChannel channel(session, opened);
  if (!command) return std::unexpected(CloudErrorKind::InvalidRemotePath);
  if (command->size() > UINT_MAX) return std::unexpected(CloudErrorKind::SftpConnectFailed);
  constexpr std::string_view kExec = "exec";
  if (::libssh2_channel_process_startup(opened, kExec.data(), static_cast<unsigned int>(kExec.size()), command->data(),
                                        static_cast<unsigned int>(command->size())) != 0) {
    return command_failure(cancelled);
  }
  // The command reads no input: its standard input ends at once.
  if (::libssh2_channel_send_eof(opened) != 0) return command_failure(cancelled);

  ::libssh2_session_set_blocking(session, 0);
  CommandOutput output;
  if (auto read = read_command_output(opened, output, cancelled); !read)
    return std::unexpected(std::move(read.error()));
  if (auto closed = wait_command_closed(opened, cancelled); !closed) return std::unexpected(std::move(closed.error()));
  return command_result(session, opened, output);
}

}  // namespace brackmoor::cloud::secret
