/*
 * Takes a transfer from a host name to its result in two blocking steps, a lookup and then the
 * protocol's operation, each awaited through run_blocking_step. The request is completed on the
 * way, first with a cancel probe, then with its addresses and port, and is finally moved into the
 * second job. One token covers both steps. FTP and SFTP share this path and differ only in the
 * TransferFlavour handed to run_transfer.
 */
#include "cloud/runner/transfer_runner.h"

#include "cloud/rules/transfer_pools.h"
#include "cloud/runner/blocking_step.h"
#include "cloud/sftp/sftp_operations.h"
#include "cloud/transfer/ftp_operations.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brackmoor::cloud::runner {

namespace {

using common::async::CancellationToken;
using common::async::Task;
using TransferResult = std::expected<transfer::TransferOutput, CloudError>;
using Addresses = std::vector<ftp::SocketAddress>;

using detail::run_blocking_step;
using detail::RunnerExitGuard;

}  // namespace

TransferFlavour ftp_transfer_flavour() {
  return TransferFlavour{.default_port = 21,
                         .gate = ftp_transfer_pool(),
                         .unresolved = CloudErrorKind::ProtocolFailed,
                         .operation = transfer::run_ftp_cloud_operation};
}

TransferFlavour sftp_transfer_flavour() {
  return TransferFlavour{.default_port = 22,
                         .gate = sftp_transfer_pool(),
                         .unresolved = CloudErrorKind::SftpConnectFailed,
                         .operation = sftp::run_sftp_cloud_operation};
}

std::expected<Addresses, CloudError> resolve_transfer_host(std::string_view host, std::uint16_t port,
                                                           CloudErrorKind unresolved) {
  std::string_view literal = host;
  // The size test comes first, since front() and back() are undefined on an empty host. For
  // "[::1]", of size 5, substr(1, 3) leaves "::1".
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  if (auto address = ftp::SocketAddress::parse(literal, port)) return Addresses{*address};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from listing the same address once per type, which would
  // use up the eight places with repeats.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise. It gets the host
  // as given; the brackets are dropped only for the literal.
  const std::string name(host);
  const std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0) return std::unexpected(unresolved);
  // Owned only after success, and then freed on both returns below.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  Addresses addresses;
  // An entry that SocketAddress::from does not accept is skipped and does not count towards the
  // eight.
  for (const addrinfo* entry = found; entry != nullptr && addresses.size() < 8; entry = entry->ai_next) {
    if (auto address = ftp::SocketAddress::from(entry->ai_addr, entry->ai_addrlen)) addresses.push_back(*address);
  }
  if (addresses.empty()) return std::unexpected(unresolved);
  return addresses;
}

Task<TransferResult> run_transfer(transfer::TransferRequest request, TransferFlavour flavour, CancellationToken caller,
                                  common::async::BlockingPool& pool) {
  const std::uint16_t port = request.connection.port == 0 ? flavour.default_port : request.connection.port;
  // A child token, so that ending this run can cancel its jobs without cancelling the caller's
  // token.
  const CancellationToken token = caller.child();
  const RunnerExitGuard guard{token};
  request.cancelled = [token] { return token.is_cancelled(); };

  // Captures copies and no references, because after a cancel the job may still be running when
  // this coroutine is gone.
  auto resolve = [host = request.connection.host, port, unresolved = flavour.unresolved] {
    return resolve_transfer_host(host, port, unresolved);
  };
  auto resolved = co_await run_blocking_step<Addresses>(flavour.gate, token, pool, std::move(resolve));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // Catches a cancel that arrived as the lookup finished, before a second permit is asked for.
  if (token.is_cancelled()) co_return std::unexpected(CloudErrorKind::Cancelled);

  request.addresses = std::move(*resolved);
  // The operation reads the port from the request, so a 0 is replaced here by the flavour's
  // default.
  request.connection.port = port;
  // The job owns the request for the same reason the lookup owns its host. Only operation is moved
  // out of flavour, whose gate the next step still uses.
  auto work = [request = std::move(request), operation = std::move(flavour.operation)] { return operation(request); };
  co_return co_await run_blocking_step<transfer::TransferOutput>(flavour.gate, token, pool, std::move(work));
}

// Not a coroutine itself: it returns run_transfer's task, which keeps the request and token by
// value but refers to pool, so the pool must outlive the task.
Task<TransferResult> run_ftp_transfer(transfer::TransferRequest request, CancellationToken caller,
                                      common::async::BlockingPool& pool) {
  return run_transfer(std::move(request), ftp_transfer_flavour(), std::move(caller), pool);
}

Task<TransferResult> run_sftp_transfer(transfer::TransferRequest request, CancellationToken caller,
                                       common::async::BlockingPool& pool) {
  return run_transfer(std::move(request), sftp_transfer_flavour(), std::move(caller), pool);
}

}  // namespace brackmoor::cloud::runner
