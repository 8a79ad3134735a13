#include "cloud/rules/transfer_pools.h"

namespace brackmoor::cloud {

namespace {

constexpr std::size_t kTransferPoolPermits = 4;

}  // namespace

common::async::Semaphore ftp_transfer_pool() {
  static const common::async::Semaphore pool(kTransferPoolPermits);
  return pool;
}

common::async::Semaphore sftp_transfer_pool() {
  static const common::async::Semaphore pool(kTransferPoolPermits);
  return pool;
}

}  // namespace brackmoor::cloud
