// The asynchronous side of the FTP and SFTP transfers: the host resolved on
// a blocking thread, then the blocking operation run on the blocking pool,
// each step under a permit of the protocol's process-wide gate that belongs
// to the job it is moved into. Cancellation answers at once; a job already
// running is left to notice its token and end, and only then gives its
// permit back.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/transfer/transfer_request.h"
#include "common/async/blocking_pool.h"
#include "common/async/cancellation_token.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

namespace brackmoor::cloud::runner {

/// What tells the FTP and the SFTP transfers apart.
struct TransferFlavour {
  /// The port when the connection's is 0.
  std::uint16_t default_port;
  /// The process-wide gate of the protocol's jobs.
  common::async::Semaphore gate;
  /// The error of a host that does not resolve.
  CloudErrorKind unresolved;
  /// The blocking operation, given the request with its addresses.
  std::function<std::expected<transfer::TransferOutput, CloudError>(const transfer::TransferRequest& request)>
      operation;
};

/// FTP's: port 21, the FTP gate, ProtocolFailed, the FTP storage operations.
TransferFlavour ftp_transfer_flavour();
/// SFTP's: port 22, the SFTP gate, SftpConnectFailed, the SFTP storage
/// operations.
TransferFlavour sftp_transfer_flavour();

/// The addresses of `host` (an IP literal, brackets allowed around an IPv6
/// one, stands for itself), at most 8 in resolver order; `unresolved` when
/// there are none. Blocking.
std::expected<std::vector<ftp::SocketAddress>, CloudError> resolve_transfer_host(std::string_view host,
                                                                                 std::uint16_t port,
                                                                                 CloudErrorKind unresolved);

/// Runs `request` (its own token replaced by a child of `caller`, which the
/// runner cancels whenever it ends): the resolution under one permit, then
/// the operation under a fresh one.
common::async::Task<std::expected<transfer::TransferOutput, CloudError>> run_transfer(
    transfer::TransferRequest request, TransferFlavour flavour, common::async::CancellationToken caller,
    common::async::BlockingPool& pool);

/// run_transfer with FTP's flavour.
common::async::Task<std::expected<transfer::TransferOutput, CloudError>> run_ftp_transfer(
    transfer::TransferRequest request, common::async::CancellationToken caller, common::async::BlockingPool& pool);

/// run_transfer with SFTP's flavour.
common::async::Task<std::expected<transfer::TransferOutput, CloudError>> run_sftp_transfer(
    transfer::TransferRequest request, common::async::CancellationToken caller, common::async::BlockingPool& pool);

}  // namespace brackmoor::cloud::runner
