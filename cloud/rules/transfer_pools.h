// The two process-wide gates of blocking transfers: at most four FTP or FTPS
// and four SFTP or SSH operations of the whole engine run at once. Cloud
// storage transfers and the secret actions share them. A permit taken from a
// gate belongs to the blocking job it is moved into, not to the task that
// took it: a task that stops waiting for the job leaves the permit with the
// job, which still holds its connection until it ends.
#pragma once

#include "common/async/semaphore.h"

#include <functional>
#include <type_traits>
#include <utility>

namespace brackmoor::cloud {

/// The gate of FTP and FTPS transfers (4 permits), made on first use from
/// any thread and never closed; every handle shares its permits.
common::async::Semaphore ftp_transfer_pool();

/// The gate of SFTP and SSH transfers (4 permits), likewise.
common::async::Semaphore sftp_transfer_pool();

/// A blocking job that owns a permit: calling it runs its work, and the
/// permit goes back to its gate as soon as that call ends, by returning or
/// by throwing, before anyone waiting for the job's result resumes. A job
/// destroyed without being called (its pool stopped) gives it back too.
template <class Work>
class PermitJob {
 public:
  PermitJob(common::async::Permit permit, Work work) : permit_(std::move(permit)), work_(std::move(work)) {}

  std::invoke_result_t<Work&> operator()() {
    const common::async::Permit held = std::move(permit_);
    return std::invoke(work_);
  }

 private:
  common::async::Permit permit_;
  Work work_;
};

/// `work` as a job holding `permit`, to be handed to the blocking pool
/// (common::async::offload): `offload(pool, with_permit(std::move(permit), work))`.
template <class Work>
PermitJob<Work> with_permit(common::async::Permit permit, Work work) {
  return PermitJob<Work>(std::move(permit), std::move(work));
}

}  // namespace brackmoor::cloud
