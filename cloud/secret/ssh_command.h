// "exec" of the SSH secret actions: one command on a session channel of an
// authenticated SSH session, with no input, its standard output and error
// read in turn without blocking until the command ends, within 1 MiB of
// output in all, and its exit status or signal.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/ftp/ftp_transfer.h"
#include "cloud/sftp/ssh_session.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace brackmoor::cloud::secret {

/// Each stream is read at most this much at a time.
inline constexpr std::size_t kCommandReadPiece = 8'192;
/// A command's standard output and error together may hold this much.
inline constexpr std::uint64_t kMostCommandOutput = 1'048'576;
/// How long a round that read nothing, or a close not yet seen, waits.
inline constexpr std::chrono::milliseconds kCommandPollInterval{5};

/// Runs `command` and returns {"stdout", "stderr", "bytes", "exitCode",
/// "signal"}: the two streams as text (ill-formed UTF-8 replaced), the raw
/// bytes of both, and either the exit status or the name of the signal that
/// ended the command. `InvalidRemotePath` without a command;
/// `SftpConnectFailed` when the channel cannot be opened or run, or breaks;
/// `TransferLimit` with 1,048,576 for more output; `Cancelled` once
/// `cancelled` says so. The command's output is read in non-blocking mode;
/// the session is back in blocking mode when this returns.
std::expected<boost::json::object, CloudError> run_ssh_command(const sftp::SshConnection& connection,
                                                               const std::optional<std::string>& command,
                                                               const ftp::CancelProbe& cancelled);

}  // namespace brackmoor::cloud::secret
