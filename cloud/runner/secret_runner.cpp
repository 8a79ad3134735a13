#include "cloud/runner/secret_runner.h"

#include "cloud/rules/remote_path.h"
#include "cloud/rules/transfer_pools.h"
#include "cloud/runner/blocking_step.h"
#include "cloud/runner/transfer_runner.h"
#include "cloud/secret/ftps_secret_action.h"
#include "cloud/secret/secret_request.h"
#include "cloud/secret/ssh_secret_action.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <utility>
#include <vector>

namespace brackmoor::cloud::runner {

namespace {

using SecretOutcome = std::expected<boost::json::object, CloudError>;
using SecretAddresses = std::vector<ftp::SocketAddress>;
using secret::SecretOperation;

// The text under `key`; empty when it is missing or not a string.
std::string secret_entry_text(const boost::json::object& entry, std::string_view key) {
  const boost::json::value* found = entry.if_contains(key);
  if (found == nullptr || !found->is_string()) return {};
  return std::string(found->get_string());
}

// "port" when it is a non-negative integer of at most 16 bits, else 0.
std::uint16_t secret_entry_port(const boost::json::object& entry) {
  const boost::json::value* found = entry.if_contains("port");
  if (found == nullptr) return 0;
  constexpr std::uint64_t most = std::numeric_limits<std::uint16_t>::max();
  if (found->is_uint64()) return found->get_uint64() <= most ? static_cast<std::uint16_t>(found->get_uint64()) : 0;
  if (found->is_int64()) {
    const std::int64_t port = found->get_int64();
    return port >= 0 && static_cast<std::uint64_t>(port) <= most ? static_cast<std::uint16_t>(port) : 0;
  }
  return 0;
}

// The operation with what it needs: a private file for the copies, a
// command for "exec" on an SFTP connection.
std::expected<void, CloudError> check_secret_operation(const SavedSecretTransfer& transfer) {
  const std::optional<SecretOperation> operation = secret::secret_operation_named(transfer.operation);
  if (operation == SecretOperation::Download || operation == SecretOperation::Upload) {
    if (!transfer.private_file) return std::unexpected(CloudErrorKind::NotRegularFile);
    return {};
  }
  if (operation == SecretOperation::Test || operation == SecretOperation::List) return {};
  if (operation == SecretOperation::Exec) {
    const std::optional<std::string>& command = transfer.command;
    const bool runs = transfer.connection.type == CloudKind::Sftp && command && !command->empty() &&
                      command->size() <= kMostSecretCommandBytes && command->find('\0') == std::string::npos;
    if (runs) return {};
  }
  return std::unexpected(CloudErrorKind::InvalidRemotePath);
}

// The private file is a regular file (a download target still empty),
// read or written from its start.
std::expected<void, CloudError> rewind_secret_private_file(int file, bool download) {
  struct stat facts {};
  if (::fstat(file, &facts) != 0) return std::unexpected(CloudError::io(common::os::last_error()));
  if (!S_ISREG(facts.st_mode)) return std::unexpected(CloudErrorKind::NotRegularFile);
  if (download && facts.st_size != 0) return std::unexpected(CloudErrorKind::NameExists);
  if (::lseek(file, 0, SEEK_SET) != 0) return std::unexpected(CloudError::io(common::os::last_error()));
  return {};
}

// Everything checked before a connection is made; the remote path comes
// back in normal form inside the connection's root.
std::expected<void, CloudError> check_saved_secret_transfer(SavedSecretTransfer& transfer) {
  if (transfer.byte_limit == 0 || transfer.byte_limit > kMostSecretTransferBytes) {
    return std::unexpected(CloudError::transfer_limit(transfer.byte_limit));
  }
  if (auto operation = check_secret_operation(transfer); !operation) return operation;
  const CloudConfig& connection = transfer.connection;
  const bool known_kind =
      (connection.type == CloudKind::Ftp && connection.secure) || connection.type == CloudKind::Sftp;
  if (!known_kind) return std::unexpected(CloudErrorKind::ConnectionNameRequired);
  if (transfer.private_file) {
    const bool download = secret::secret_operation_named(transfer.operation) == SecretOperation::Download;
    if (auto rewound = rewind_secret_private_file(transfer.private_file.get(), download); !rewound) return rewound;
  }
  auto path = validate_remote_path(effective_root(connection), transfer.remote_path);
  if (!path) return std::unexpected(std::move(path.error()));
  transfer.remote_path = std::move(*path);
  return {};
}

}  // namespace

CloudConfig secret_transfer_config(const boost::json::object& entry, std::string_view type) {
  CloudConfig config;
  config.id = secret_entry_text(entry, "id");
  config.type = type == "ftps" ? CloudKind::Ftp : CloudKind::Sftp;
  config.root = secret_entry_text(entry, "basePath");
  config.host = secret_entry_text(entry, "host");
  config.port = secret_entry_port(entry);
  config.username = secret_entry_text(entry, "username");
  config.password = secret_entry_text(entry, "password");
  config.secure = true;
  config.fingerprint = secret_entry_text(entry, "hostFingerprint");
  return config;
}

common::async::Task<SecretOutcome> run_saved_secret_transfer(SavedSecretTransfer transfer,
                                                             common::async::CancellationToken token,
                                                             common::async::BlockingPool& pool) {
  if (auto checked = check_saved_secret_transfer(transfer); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  const bool ftps = transfer.connection.type == CloudKind::Ftp;
  const common::async::Semaphore gate = ftps ? ftp_transfer_pool() : sftp_transfer_pool();
  const common::async::CancellationToken child = token.child();
  const detail::RunnerExitGuard guard{child};

  // An FTPS host that does not resolve fails as its connection would.
  const CloudErrorKind unresolved = ftps ? CloudErrorKind::ProtocolFailed : CloudErrorKind::SftpConnectFailed;
  auto resolve = [host = transfer.connection.host, port = transfer.connection.port, unresolved] {
    return resolve_transfer_host(host, port, unresolved);
  };
  auto resolved = co_await detail::run_blocking_step<SecretAddresses>(gate, child, pool, std::move(resolve));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (child.is_cancelled()) co_return std::unexpected(CloudErrorKind::Cancelled);

  secret::SecretTransferRequest request;
  request.local_file = std::move(transfer.private_file);
  request.operation = secret::secret_operation_named(transfer.operation);
  request.remote_path = std::move(transfer.remote_path);
  request.command = std::move(transfer.command);
  request.byte_limit = transfer.byte_limit;
  auto* const action = ftps ? &secret::run_ftps_secret_action : &secret::run_ssh_secret_action;
  auto act = [action, connection = std::move(transfer.connection), request = std::move(request),
              addresses = std::move(*resolved), child]() mutable {
    const ftp::CancelProbe cancelled = [child] { return child.is_cancelled(); };
    return action(connection, std::move(request), cancelled, addresses);
  };
  co_return co_await detail::run_blocking_step<boost::json::object>(gate, child, pool, std::move(act));
}

}  // namespace brackmoor::cloud::runner
